// The question card: the agent's questions shown in place of the chat view's input bar, one
// request at a time, queued per conversation in id order. QuestionHandler keeps the queues and
// drives the card; the card's markup is built by the registry's renderer with the three
// methods added to Render here (createQuestionInputUI, createQuestionOptions, renderPreview).
// Every text of a question is written as text or an escaped attribute.

import { Render } from './render.js';
import { getRenderer, fetchWithAuth, getApiUrl } from './os-core.js';

const BLUR_CLOSE_MS = 150;

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function icon(name) {
  return el('i', name);
}

function button(className, iconName, text, attrs = {}) {
  const b = el('button', className);
  b.type = 'button';
  if (iconName) b.appendChild(icon(iconName));
  if (text !== undefined) b.appendChild(document.createTextNode(text));
  for (const [k, v] of Object.entries(attrs)) b.setAttribute(k, v);
  return b;
}

function isSingle(request) {
  const qs = (request && request.questions) || [];
  return qs.length === 1 && !qs[0].multiple;
}

function hasAnyPreview(request) {
  return ((request && request.questions) || []).some((q) => (q.options || []).some((o) => o && o.preview));
}

const QuestionMarkup = {
  createQuestionOptions(question) {
    const q = question || {};
    const multiple = Boolean(q.multiple);
    const mark = multiple ? 'ri-check-line' : 'ri-circle-fill';
    const list = el('div', 'question-options');
    list.dataset.slot = 'question-options';
    (q.options || []).forEach((opt, i) => {
      const o = opt || {};
      const label = String(o.label ?? '');
      const btn = button(o.preview ? 'question-option question-option-acc-btn' : 'question-option', null, undefined, {
        'data-t': multiple ? 'multi' : 'single',
        'data-option-index': String(i),
        'data-option-value': label,
        'data-slot': 'question-option',
        'data-has-preview': o.preview ? 'true' : 'false',
      });
      btn.append(el('span', 'option-mark', ''), el('span', 'option-label', label));
      btn.querySelector('.option-mark').appendChild(icon(mark));
      if (o.preview) {
        btn.setAttribute('data-preview', JSON.stringify(o.preview));
        const toggle = el('span', 'option-pv-toggle', '预览');
        toggle.dataset.slot = 'acc-chevron';
        toggle.appendChild(icon('ri-arrow-down-s-line'));
        btn.appendChild(toggle);
        const wrap = el('div', 'question-option-acc');
        wrap.dataset.slot = 'question-option-acc';
        const body = el('div', 'acc-preview-body');
        body.dataset.slot = 'acc-preview';
        wrap.append(btn, body);
        list.appendChild(wrap);
      } else {
        if (!multiple) {
          const go = el('span', 'option-go', '发送');
          go.appendChild(icon('ri-arrow-right-line'));
          btn.appendChild(go);
        }
        list.appendChild(btn);
      }
    });
    if (q.custom !== false) {
      const wrap = el('div', 'question-option-custom-wrapper');
      wrap.dataset.slot = 'custom-wrapper';
      const trigger = button('question-option question-option-custom', null, undefined, { 'data-option-type': 'custom', 'data-slot': 'custom-trigger' });
      const m = el('span', 'option-mark');
      m.appendChild(icon('ri-pencil-line'));
      trigger.append(m, el('span', 'option-label', '自定义答案…'));
      const inline = el('div', 'custom-input-inline');
      inline.dataset.slot = 'custom-inline';
      inline.style.display = 'none';
      const input = el('input', 'custom-input');
      input.type = 'text';
      input.dataset.slot = 'custom-input';
      input.placeholder = '按回车提交，按 Esc 取消';
      inline.appendChild(input);
      wrap.append(trigger, inline);
      list.appendChild(wrap);
    }
    return list;
  },

  renderPreview(preview) {
    const p = preview || {};
    if (p.type === 'markdown') {
      const content = String(p.content ?? '');
      if (window.marked && window.DOMPurify && typeof this.markdown === 'function') {
        const node = el('div', 'preview-markdown');
        node.innerHTML = this.markdown(content);
        return node;
      }
      return el('pre', 'preview-markdown', content);
    }
    if (p.type === 'table') {
      const wrap = el('div', 'preview-table-wrapper');
      const table = el('table', 'preview-table');
      const head = el('tr');
      for (const h of Array.isArray(p.headers) ? p.headers : []) head.appendChild(el('th', '', String(h)));
      table.appendChild(el('thead')).appendChild(head);
      const tbody = table.appendChild(el('tbody'));
      for (const row of Array.isArray(p.rows) ? p.rows : []) {
        const tr = el('tr');
        for (const cell of Array.isArray(row) ? row : []) tr.appendChild(el('td', '', String(cell)));
        tbody.appendChild(tr);
      }
      wrap.appendChild(table);
      if (p.caption !== undefined && p.caption !== null && p.caption !== '') wrap.appendChild(el('div', 'preview-table-caption', String(p.caption)));
      return wrap;
    }
    return null;
  },

  createQuestionInputUI(request) {
    const r = request || {};
    const qs = r.questions || [];
    const single = isSingle(r);
    const root = el('div', 'question-input-container');
    root.id = 'question-input-ui';
    root.setAttribute('data-request-id', String(r.id ?? ''));
    root.setAttribute('data-single', single ? 'true' : 'false');
    if (!single) {
      const tabs = el('div', 'question-tabs');
      tabs.dataset.slot = 'question-tabs';
      qs.forEach((q, i) => {
        const tab = button('ui-btn ui-btn--ghost ui-btn--sm question-tab' + (i === 0 ? ' active' : ''), null, String((q && q.header) ?? ''), { 'data-tab': String(i), 'data-slot': 'question-tab' });
        tabs.appendChild(tab);
      });
      root.appendChild(tabs);
    }
    const head = el('div', 'question-head');
    head.dataset.slot = 'question-head';
    const headIcon = el('div', 'question-head-icon');
    headIcon.appendChild(icon(single ? 'ri-question-answer-line' : 'ri-list-check-2'));
    const eyebrow = el('div', 'question-eyebrow');
    eyebrow.append(icon('ri-sparkling-fill'), document.createTextNode('Orvel 需要你确认'));
    const badge = el('span', 'question-multi-badge', '可多选');
    badge.dataset.slot = 'multi-badge';
    if (!(qs[0] && qs[0].multiple)) badge.style.display = 'none';
    eyebrow.appendChild(badge);
    const text = el('div', 'question-text', String((qs[0] && qs[0].question) ?? ''));
    text.dataset.slot = 'question-text';
    const headBody = el('div', 'question-head-body');
    headBody.append(eyebrow, text);
    head.append(headIcon, headBody);
    root.appendChild(head);
    qs.forEach((q, i) => {
      const block = el('div', 'question-block');
      block.setAttribute('data-question-index', String(i));
      block.dataset.slot = 'question-content';
      block.setAttribute('data-multiple', q && q.multiple ? 'true' : 'false');
      block.setAttribute('data-question', String((q && q.question) ?? ''));
      if (i !== 0) block.style.display = 'none';
      block.appendChild(this.createQuestionOptions(q));
      root.appendChild(block);
    });
    const actions = el('div', 'question-actions');
    actions.dataset.slot = 'question-actions';
    const hint = el('div', 'question-hint');
    hint.dataset.slot = 'question-hint';
    actions.append(hint, button('ui-btn ui-btn--ghost ui-btn--sm btn-question-dismiss', 'ri-close-line', '取消', { 'data-action': 'dismiss' }));
    if (!single || hasAnyPreview(r)) {
      const next = button('ui-btn ui-btn--primary ui-btn--sm btn-question-next', 'ri-send-plane-fill', '提交', { 'data-action': 'next' });
      next.disabled = true;
      next.style.display = 'none';
      actions.appendChild(next);
    }
    root.appendChild(actions);
    return root;
  },
};

for (const [name, fn] of Object.entries(QuestionMarkup)) {
  if (typeof Render.prototype[name] !== 'function') Render.prototype[name] = fn;
}

// --- the handler ------------------------------------------------------------------------

const queues = new Map();
// Requests answered or dismissed in this page: a copy raised again later (an older history
// answer, a cached context) is not shown, since the backend no longer waits for it.
const settled = new Set();
let activeSession = null;
let card = null;

function renderer() {
  try {
    return getRenderer() || new Render();
  } catch {
    return new Render();
  }
}

function inputParts() {
  const area = document.querySelector('.im-input-area');
  const wrapper = area && area.querySelector('.im-input-wrapper');
  return { area, wrapper };
}

function removeCard() {
  document.getElementById('question-input-ui')?.remove();
  card = null;
}

function restoreNormalInput() {
  removeCard();
  const { wrapper } = inputParts();
  if (wrapper) wrapper.style.display = 'flex';
}

function showNextOrRestore(sessionID) {
  const q = queues.get(sessionID);
  if (q && q.length) showRequest(q[0]);
  else restoreNormalInput();
}

function removeFromQueue(sessionID, requestID) {
  const q = queues.get(sessionID);
  if (!q) return false;
  const i = q.findIndex((r) => r.id === requestID);
  if (i >= 0) q.splice(i, 1);
  return true;
}

// A request the card can show: a non-empty list of questions, each an object whose options,
// when given, are a list. Anything else would take the input bar away and show no card.
function wellFormed(r) {
  return Array.isArray(r.questions) && r.questions.length > 0
    && r.questions.every((q) => q !== null && typeof q === 'object' && (q.options === undefined || q.options === null || Array.isArray(q.options)));
}

const QuestionHandler = {
  handleQuestionAsked(request) {
    const r = request || {};
    console.log('[Question] Question asked', r.sessionID, r.id);
    if (!r.sessionID || r.id === undefined) return;
    if (!wellFormed(r)) {
      console.warn('[Question] Dropped a malformed question request', r.sessionID, r.id);
      return;
    }
    if (settled.has(String(r.id))) return;
    if (!queues.has(r.sessionID)) queues.set(r.sessionID, []);
    const q = queues.get(r.sessionID);
    if (q.some((x) => x.id === r.id)) return;
    const at = q.findIndex((x) => String(x.id) > String(r.id));
    if (at < 0) q.push(r);
    else q.splice(at, 0, r);
    if (q.length === 1 && (activeSession === null || activeSession === r.sessionID)) showRequest(r);
  },

  handleQuestionReplied(data) {
    this._answered(data, 'replied');
  },

  handleQuestionRejected(data) {
    this._answered(data, 'rejected');
  },

  _answered(data, how) {
    const d = data || {};
    console.log(`[Question] Question ${how}`, d.sessionID, d.requestID);
    if (d.requestID !== undefined && d.requestID !== null) settled.add(String(d.requestID));
    if (!removeFromQueue(d.sessionID, d.requestID)) return;
    if (d.sessionID === activeSession) showNextOrRestore(d.sessionID);
  },

  showForSession(sessionID) {
    showNextOrRestore(sessionID);
  },

  setActiveSession(sessionID) {
    activeSession = sessionID;
  },

  restoreNormalInput,

  // Test and diagnostics view of one conversation's queue (ids in order).
  queued(sessionID) {
    return (queues.get(sessionID) || []).map((r) => r.id);
  },
};

function showRequest(request) {
  removeCard();
  const { area, wrapper } = inputParts();
  if (!wrapper) {
    console.log('[Question] Input wrapper not found');
    return;
  }
  wrapper.style.display = 'none';
  const root = renderer().createQuestionInputUI(request);
  area.appendChild(root);
  card = { request, root, tab: 0, answers: request.questions.map(() => []), custom: request.questions.map((q) => (q && q.multiple ? [] : '')) };
  bindCard(card);
  refresh(card);
  // The card is taller than the input bar it replaces: keep the prompt that raised it in view.
  const list = area.closest('.im-chat-view')?.querySelector('.im-message-list');
  if (list) list.scrollTop = list.scrollHeight;
}

function blocks(c) {
  return [...c.root.querySelectorAll('.question-block')];
}

function currentBlock(c) {
  return blocks(c)[c.tab];
}

function isLast(c) {
  return c.tab >= c.request.questions.length - 1;
}

function refresh(c) {
  const qs = c.request.questions;
  const q = qs[c.tab] || {};
  const single = isSingle(c.request);
  c.root.querySelectorAll('.question-tab').forEach((tab, i) => {
    tab.classList.toggle('active', i === c.tab);
    tab.classList.toggle('answered', c.answers[i].length > 0);
  });
  blocks(c).forEach((b, i) => {
    b.style.display = i === c.tab ? '' : 'none';
  });
  c.root.querySelector('.question-text').textContent = String(q.question ?? '');
  c.root.querySelector('.question-multi-badge').style.display = q.multiple ? '' : 'none';
  const hint = c.root.querySelector('.question-hint');
  hint.replaceChildren();
  if (q.multiple) hint.append(icon('ri-information-line'), document.createTextNode('可多选，选好后点 '), el('b', '', isLast(c) || single ? '提交' : '下一个'));
  else if (single) hint.append(icon('ri-cursor-line'), document.createTextNode('点选即'), el('b', '', '发送'));
  const block = currentBlock(c);
  const offered = (q.options || []).map((o) => String((o && o.label) ?? ''));
  const answers = c.answers[c.tab];
  for (const opt of block.querySelectorAll('.question-option:not(.question-option-custom)')) {
    const on = answers.includes(opt.getAttribute('data-option-value'));
    opt.classList.toggle('selected', on);
    opt.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  const custom = block.querySelector('.question-option-custom');
  if (custom) {
    custom.classList.toggle('selected', answers.some((a) => !offered.includes(a)));
    custom.style.display = '';
    block.querySelector('.custom-input-inline').style.display = 'none';
  }
  const next = c.root.querySelector('.btn-question-next');
  if (next) {
    const shown = q.multiple || !single || hasAnyPreview(c.request);
    next.style.display = shown ? '' : 'none';
    next.disabled = answers.length === 0;
    next.replaceChildren();
    if (isLast(c) || single) next.append(icon('ri-send-plane-fill'), document.createTextNode('提交'));
    else next.append(icon('ri-arrow-right-line'), document.createTextNode('下一个'));
  }
}

function togglePreview(btn, forceOpen) {
  const wrap = btn.closest('.question-option-acc');
  const body = wrap && wrap.querySelector('.acc-preview-body');
  if (!body) return;
  const open = forceOpen === undefined ? !body.classList.contains('open') : forceOpen;
  if (open) {
    let preview = null;
    try {
      preview = JSON.parse(btn.getAttribute('data-preview') || 'null');
    } catch {
      preview = null;
    }
    const node = renderer().renderPreview(preview);
    body.replaceChildren(...(node ? [node] : []));
  }
  body.classList.toggle('open', open);
  btn.classList.toggle('expanded', open);
}

function closeEditor(block) {
  const input = block.querySelector('.custom-input');
  if (input) input.value = '';
  const custom = block.querySelector('.question-option-custom');
  if (custom) custom.style.display = '';
  const inline = block.querySelector('.custom-input-inline');
  if (inline) inline.style.display = 'none';
}

function moveOn(c) {
  if (!isLast(c)) c.tab += 1;
  refresh(c);
}

// Takes the editor's text as an answer; answers whether the card was submitted.
function takeCustom(c, block, text, { advance }) {
  const q = c.request.questions[c.tab] || {};
  if (q.multiple) {
    if (!c.answers[c.tab].includes(text)) c.answers[c.tab].push(text);
    c.custom[c.tab].push(text);
    closeEditor(block);
    refresh(c);
    return false;
  }
  c.answers[c.tab] = [text];
  c.custom[c.tab] = text;
  const label = block.querySelector('.question-option-custom .option-label');
  if (label) label.textContent = text;
  if (!advance) return false;
  if (isSingle(c.request)) {
    submit(c);
    return true;
  }
  closeEditor(block);
  moveOn(c);
  return false;
}

function bindCard(c) {
  const { root } = c;
  root.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (!target || card !== c) return;
    const tab = target.closest('.question-tab');
    if (tab) {
      c.tab = Number(tab.getAttribute('data-tab')) || 0;
      refresh(c);
      return;
    }
    const action = target.closest('[data-action]');
    if (action) {
      if (action.getAttribute('data-action') === 'dismiss') dismiss(c);
      else advance(c);
      return;
    }
    const customBtn = target.closest('.question-option-custom');
    if (customBtn) {
      const block = customBtn.closest('.question-block');
      customBtn.style.display = 'none';
      const inline = block.querySelector('.custom-input-inline');
      inline.style.display = '';
      inline.querySelector('.custom-input').focus();
      return;
    }
    const opt = target.closest('.question-option');
    if (!opt) return;
    if (target.closest('.option-pv-toggle')) {
      togglePreview(opt);
      return;
    }
    const q = c.request.questions[c.tab] || {};
    const label = opt.getAttribute('data-option-value');
    const withPreview = opt.getAttribute('data-has-preview') === 'true';
    if (q.multiple) {
      const list = c.answers[c.tab];
      const i = list.indexOf(label);
      if (i >= 0) list.splice(i, 1);
      else list.push(label);
      refresh(c);
      if (withPreview) togglePreview(opt, true);
      return;
    }
    c.answers[c.tab] = [label];
    if (withPreview) {
      togglePreview(opt, true);
      refresh(c);
      return;
    }
    if (isSingle(c.request)) {
      submit(c);
      return;
    }
    moveOn(c);
  });
  root.addEventListener('keydown', (e) => {
    const input = e.target instanceof Element && e.target.closest('.custom-input');
    if (!input || card !== c) return;
    const block = input.closest('.question-block');
    if (e.key === 'Enter') {
      e.preventDefault();
      const text = input.value.trim();
      if (text) takeCustom(c, block, text, { advance: true });
    } else if (e.key === 'Escape') {
      e.preventDefault();
      closeEditor(block);
    }
  });
  root.addEventListener('focusout', (e) => {
    const input = e.target instanceof Element && e.target.closest('.custom-input');
    if (!input) return;
    const block = input.closest('.question-block');
    setTimeout(() => {
      const inline = block.querySelector('.custom-input-inline');
      if (inline && inline.style.display !== 'none' && document.activeElement !== input) closeEditor(block);
    }, BLUR_CLOSE_MS);
  });
}

function advance(c) {
  const block = currentBlock(c);
  const inline = block.querySelector('.custom-input-inline');
  const input = block.querySelector('.custom-input');
  if (inline && inline.style.display !== 'none' && input && input.value.trim()) takeCustom(c, block, input.value.trim(), { advance: false });
  if (isLast(c) || isSingle(c.request)) submit(c);
  else moveOn(c);
}

async function submit(c) {
  const r = c.request;
  const body = { answers: r.questions.map((_, i) => c.answers[i].map((label) => ({ label }))) };
  const url = `${getApiUrl()}/session/${encodeURIComponent(r.sessionID)}/question/${encodeURIComponent(r.id)}/reply`;
  try {
    const res = await fetchWithAuth(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    if (!res.ok) {
      let text = 'Failed to submit answers';
      try {
        const j = await res.json();
        if (j && j.error) text = j.error;
      } catch {
        // keep the fallback
      }
      throw new Error(text);
    }
    console.log('[Question] Answers submitted', r.id);
  } catch (err) {
    window.alert('提交答案失败: ' + ((err && err.message) || 'Failed to submit answers'));
  }
}

// The card goes at once; a reject the backend refuses brings the question back and says so,
// since the agent is still waiting for an answer.
async function dismiss(c) {
  const r = c.request;
  const q = queues.get(r.sessionID);
  const at = q ? q.findIndex((x) => x.id === r.id) : -1;
  if (at >= 0) q.splice(at, 1);
  showNextOrRestore(r.sessionID);
  let failure = null;
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/question/${encodeURIComponent(r.id)}/reject`, { method: 'POST' });
    if (!res.ok) {
      console.warn('[Question] Reject returned non-ok', r.id, res.status);
      failure = `HTTP ${res.status}`;
    }
  } catch (err) {
    console.warn('[Question] Reject request failed', err);
    failure = (err && err.message) || '网络错误';
  }
  if (failure === null) return;
  QuestionHandler.handleQuestionAsked(r);
  if (activeSession === r.sessionID) showNextOrRestore(r.sessionID);
  window.alert('取消问题失败: ' + failure);
}

export { QuestionHandler, QuestionMarkup };
