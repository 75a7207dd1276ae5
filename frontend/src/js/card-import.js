// Importing a share card into the plug-in app registered for its kind: the chat view's
// `im-card-import` events bubble to the chat panel, the server names the receivers, and the
// card's payload is posted to the receiver's import route on the member's token. The receiver
// list comes from the server, so its plug-in name and route are checked before they become a
// path: a receiver that could point the request anywhere but its own app's routes counts as
// none.

const SLUG = /^[A-Za-z0-9][A-Za-z0-9_-]*$/;
const SEGMENT = /^[A-Za-z0-9_-]+$/;
const NONE_MS = 3000;
const DONE_MS = 2500;
const FAIL_MS = 3000;

// `/plugin/<name>/api/<route>` for a well-formed receiver, else null.
function importPath(receiver) {
  if (!receiver || typeof receiver.pluginName !== 'string' || !SLUG.test(receiver.pluginName)) return null;
  if (typeof receiver.importRoute !== 'string') return null;
  const segments = receiver.importRoute.split('/');
  if (!segments.every((s) => SEGMENT.test(s))) return null;
  return `/plugin/${encodeURIComponent(receiver.pluginName)}/api/${segments.map(encodeURIComponent).join('/')}`;
}

async function findReceiver(env, cardType) {
  try {
    const res = await env.fetchWithAuth(`${env.apiUrl}/im/share/receivers`);
    if (!res.ok) return null;
    const body = await res.json();
    const list = body && Array.isArray(body.receivers) ? body.receivers : [];
    const receiver = list.find((r) => r && r.cardType === cardType);
    return importPath(receiver) ? receiver : null;
  } catch (err) {
    console.warn('[CardImport] receivers failed:', err);
    return null;
  }
}

// env: {fetchWithAuth, apiUrl, showBanner(opts)}
async function importCard(env, detail) {
  const card = detail || {};
  if (!card.cardType) return;
  const banner = (title, description, duration) => env.showBanner({ title, description, duration });
  const receiver = await findReceiver(env, card.cardType);
  if (!receiver) {
    banner('无法导入', `没有注册处理 "${card.cardType}" 的应用`, NONE_MS);
    return;
  }
  const title = `"${card.title ?? ''}"`;
  const name = String(receiver.displayName ?? '');
  let answer;
  try {
    const res = await env.fetchWithAuth(env.apiUrl + importPath(receiver), { method: 'POST', body: JSON.stringify(card.payload ?? {}) });
    answer = await res.json().catch(() => null);
  } catch (err) {
    banner('导入失败', (err && err.message) || '网络错误', FAIL_MS);
    return;
  }
  if (answer && answer.imported) banner('已导入', `${title} 已添加到 ${name}`, DONE_MS);
  else if (answer && answer.reason === 'duplicate') banner('已存在', `${title} 已在 ${name} 中`, DONE_MS);
  else banner('导入失败', (answer && typeof answer.error === 'string' && answer.error) || '未知错误', FAIL_MS);
}

// Bound once per page on the chat panel, which outlives every chat view mounted in it.
function initCardImport(panel, env) {
  if (!panel || panel.dataset.cardImportBound) return;
  panel.dataset.cardImportBound = '1';
  panel.addEventListener('im-card-import', (ev) => {
    importCard(env, ev.detail).catch((err) => console.error('[CardImport] failed:', err));
  });
}

export { initCardImport, importCard, importPath };
