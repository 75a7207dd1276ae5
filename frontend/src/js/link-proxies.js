// Clicks on the backend files that messages link to: workspace links (`data-workspace-href`),
// conversation attachments and the files the agent names. The renderer never puts the access
// token into a stored link (it would expire), so a plain click would either fail with
// "unauthorized" or, worse, navigate the whole page away from the app. Two document-level
// handlers take these clicks over: they add the current token at click time and open the file
// in the file preview, or hand it to the member.
//
// Inside the desktop host a file goes through the host's save dialog (the engine has no
// download manager of its own); in a browser page through a temporary download link. The token
// is only ever added to addresses of the backend's own origin.

import { getApiUrl, getAuth } from './os-core.js';
import { isDesktopHost } from './platform.js';

const TAG = '[link-proxy]';

// Agent answers show images and files as `attachment-image-preview` and
// `attachment-downloadable` links; member chats wrap their thumbnails in a plain link inside
// `.im-attachment`.
const ATTACHMENT_LINK = 'a.attachment-downloadable, a.attachment-image-preview, .im-attachment a[href]';

let installed = false;
let workspaceInstalled = false;

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function attachmentName(anchor, href) {
  const attr = anchor.getAttribute('download') || anchor.getAttribute('data-filename');
  // A name with separators is reduced to its last segment where it is saved: by the host's
  // download path, or by the browser for a download link.
  return (attr && safeDecode(attr)) || safeDecode(href.split('?')[0].split('/').pop() || '') || 'file';
}

async function fetchAttachment(url) {
  const token = getAuth()?.getToken?.();
  // A direct request: a stale token is not refreshed for a click.
  const res = await fetch(url, { headers: token ? { Authorization: 'Bearer ' + token } : {} });
  if (!res.ok) throw new Error(`下载失败: ${res.status}`);
  return res.blob();
}

// The attachment is saved, never shown: its address is typed as bytes, so that nothing of it
// could run as a document of this origin, and it is revoked at once.
function saveThroughLink(blob, name) {
  const objectUrl = URL.createObjectURL(new Blob([blob], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = objectUrl;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(objectUrl);
}

async function openAttachment(url, name) {
  if (isDesktopHost) {
    // The host's download path fetches with the token (only for the backend), asks where to
    // save and reports its own failures.
    const { hostDownload } = await import('./host-download.js');
    await hostDownload(url, name);
    return;
  }
  try {
    saveThroughLink(await fetchAttachment(url), name);
  } catch (err) {
    console.error(`${TAG} ${name}:`, err);
    window.alert('下载失败：' + (err && err.message ? err.message : String(err)));
  }
}

function targetElement(event) {
  return event.target instanceof Element ? event.target : event.target && event.target.parentElement;
}

function backendOrigin() {
  return new URL(getApiUrl(), window.location.href).origin;
}

function onBackend(url) {
  try {
    return new URL(url, window.location.href).origin === backendOrigin();
  } catch {
    return false;
  }
}

// The address with the current token, when it is the backend's; any other address as it is.
function withToken(url) {
  if (!onBackend(url)) return url;
  const token = getAuth()?.getToken?.() || '';
  return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`;
}

// The address without its first download=1 parameter: the preview shows the file inline.
function withoutDownload(url) {
  return url.replace(/([?&])download=1(&|$)/, (m, before, after) => (after ? before : '')).replace(/\?$/, '');
}

function lastSegment(text) {
  return String(text || '').split('?')[0].split('#')[0].split('/').filter(Boolean).pop() || '';
}

// The `path` parameter's last segment, decoded once more; '' when there is none.
function pathParamName(url) {
  try {
    const p = new URL(url, window.location.href).searchParams.get('path');
    return p ? safeDecode(p.split('/').pop() || '') : '';
  } catch {
    return '';
  }
}

function preview() {
  const fp = window.FilePreview;
  return fp && typeof fp.open === 'function' ? fp : null;
}

function canPreview(name) {
  const fp = preview();
  return !!(fp && typeof fp.canPreview === 'function' && fp.canPreview(name));
}

async function saveInHost(url, name) {
  const { hostDownload } = await import('./host-download.js');
  await hostDownload(url, name);
}

function onWorkspaceClick(event) {
  const target = targetElement(event);
  const link = target ? target.closest('[data-workspace-href]') : null;
  if (!link) return;
  event.preventDefault();
  const href = link.getAttribute('data-workspace-href') || '';
  let full;
  try {
    full = withToken(href.startsWith('/') ? getApiUrl() + href : new URL(href, getApiUrl() + '/').href);
  } catch (err) {
    console.error(`${TAG} workspace link:`, err);
    return;
  }
  if (isDesktopHost) {
    const name = pathParamName(full) || 'download';
    if (canPreview(name)) {
      preview().open(withoutDownload(full), name);
      return;
    }
    saveInHost(full, name).catch((err) => {
      console.error(`${TAG} ${name}:`, err);
      window.alert('下载失败：' + (err && err.message ? err.message : String(err)));
    });
    return;
  }
  const hasPath = pathParamName(full) !== '' || /[?&]path=/.test(full);
  const name = (hasPath ? pathParamName(full) || 'file' : '') || link.getAttribute('data-label') || safeDecode(lastSegment(href)) || 'file';
  const fp = preview();
  if (fp) fp.open(withoutDownload(full), name);
}

// Links in rendered messages that name a file: the agent's file cards, and links to the
// backend. Any other link stays a link.
function onSourceLinkClick(event, target) {
  const link = target.closest('.file-source-link, .markdown-body a[href]');
  if (!link || link.hasAttribute('data-workspace-href')) return;
  const href = link.getAttribute('href');
  if (!href || href.startsWith('#')) return;
  let resolved;
  try {
    resolved = href.startsWith('/') ? getApiUrl() + href : new URL(href, window.location.href).href;
  } catch {
    return;
  }
  if (!link.classList.contains('file-source-link') && !onBackend(resolved)) return;
  const fp = preview();
  if (!fp) return;
  const url = href.startsWith('/') ? withToken(resolved) : resolved;
  let name = '';
  try {
    name = pathParamName(url) || safeDecode(lastSegment(href)) || 'file';
  } catch {
    name = 'file';
  }
  event.preventDefault();
  if (isDesktopHost && !canPreview(name)) {
    saveInHost(url, name).catch((err) => console.error(`${TAG} ${name}:`, err));
    return;
  }
  fp.open(url, name);
}

function onDocumentClick(event) {
  const target = targetElement(event);
  const anchor = target ? target.closest(ATTACHMENT_LINK) : null;
  if (!anchor) {
    if (target) onSourceLinkClick(event, target);
    return;
  }
  event.preventDefault();
  const href = anchor.getAttribute('href');
  if (!href) return;
  const name = attachmentName(anchor, href);
  let url;
  try {
    url = href.startsWith('/') ? getApiUrl() + href : href;
  } catch (err) {
    console.error(`${TAG} ${name}:`, err);
    return;
  }
  openAttachment(url, name);
}

// Once per page.
function setupFilePreviewProxy() {
  if (installed) return;
  installed = true;
  document.addEventListener('click', onDocumentClick);
}

// Once per page.
function setupWorkspaceLinksProxy() {
  if (workspaceInstalled) return;
  workspaceInstalled = true;
  document.addEventListener('click', onWorkspaceClick);
}

export { setupFilePreviewProxy, setupWorkspaceLinksProxy, safeDecode };
