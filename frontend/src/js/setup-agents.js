// The agents tab of the settings window: the tenant's built-in agents, of which a few
// properties may be overridden, and its custom agents, each with skills and allow/deny rules
// for tools and skills. A save sends the built-in agents only with what differs from their
// defaults, so that an untouched one keeps following the product's definition.
//
// The rule candidates are worked out once per load, not per row; an item's form is built the
// first time it is opened, and an item never opened is saved from the working list as it was
// loaded. Rules and skill bindings the form cannot show (a list that failed to load, a skill
// that no longer exists) are kept as they were instead of being dropped by the save.

import { getApiUrl, releaseAtSignInEnd } from './os-core.js';
import { h, fill, icon, showStatus, send, jsonOf } from './admin-dom.js';
import { $, errorOf, getJson } from './setup-dom.js';

const STATUS_CLEAR_MS = 2000;
const ACTIONS = ['deny', 'allow'];

// The working list and what it is drawn against.
let agents = [];
let tools = null;
let skills = null;
// Whether this load's tool and skill lists arrived: without them an unknown rule may be a
// perfectly good one.
let toolsFresh = false;
let skillsFresh = false;
let loaded = false;
let loadSeq = 0;
let candidates = null;

const listOf = (v) => (Array.isArray(v) ? v : []);

function commonPrefix(ids) {
  let prefix = ids[0] || '';
  for (const id of ids) {
    let i = 0;
    while (i < prefix.length && i < id.length && prefix[i] === id[i]) i++;
    prefix = prefix.slice(0, i);
    if (!prefix) break;
  }
  return prefix;
}

// "*", then one wildcard per category (in order of first appearance) whose two or more tools
// share a non-empty prefix, then every tool id.
function toolCandidates(list) {
  const byCategory = new Map();
  for (const t of listOf(list)) {
    if (!t || typeof t.id !== 'string') continue;
    const c = t.category || 'etc';
    if (!byCategory.has(c)) byCategory.set(c, []);
    byCategory.get(c).push(t.id);
  }
  const out = ['*'];
  for (const ids of byCategory.values()) {
    if (ids.length < 2) continue;
    const prefix = commonPrefix(ids);
    if (prefix) out.push(`${prefix}*`);
  }
  for (const t of listOf(list)) if (t && typeof t.id === 'string') out.push(t.id);
  return [...new Set(out)];
}

// The option lists of each kind, and the skill checkboxes, are made once per load; every row
// and form clones them.
function optionTemplate(names) {
  const select = document.createElement('select');
  select.className = 'ui-input ui-input--sm agent-rule-name';
  for (const n of names) select.append(new Option(n, n));
  return select;
}

function skillTemplate(names) {
  if (!names.length) return h('div', { class: 'agent-hint', text: 'No skills available' });
  return h('div', { class: 'agent-skills' }, names.map((n) => h('label', { class: 'agent-skill' }, h('input', { type: 'checkbox', class: 'agent-skill-check', value: n }), ` ${n}`)));
}

function rebuildCandidates() {
  const tool = toolCandidates(tools);
  const skill = listOf(skills).map((s) => s.name);
  candidates = {
    tool,
    skill,
    toolSet: new Set(tool),
    skillSet: new Set(skill),
    templates: { tool: optionTemplate(tool), skill: optionTemplate(skill), skills: skillTemplate(skill) },
  };
}

function setAgentTools(list) {
  if (list) tools = list;
}

// The agent's rules split into what each list shows and what the form keeps unseen.
function splitRules(agent) {
  const shown = { tool: [], skill: [] };
  const kept = [];
  for (const r of listOf(agent.permission)) {
    if (!r || typeof r.tool !== 'string') continue;
    if (candidates.toolSet.has(r.tool)) shown.tool.push(r);
    else if (candidates.skillSet.has(r.tool)) shown.skill.push(r);
    else if (!toolsFresh || !skillsFresh) kept.push({ tool: r.tool, action: r.action });
  }
  return { shown, kept };
}

function hiddenSkills(agent) {
  return listOf(agent.skills).filter((n) => !candidates.skillSet.has(n));
}

// --- drawing ------------------------------------------------------------------------------------

function ruleRow(kind, used, rule) {
  const names = candidates.templates[kind].cloneNode(true);
  if (used.size) for (const o of [...names.options]) if (o.value !== rule.tool && used.has(o.value)) o.remove();
  names.value = rule.tool;
  const action = h('select', { class: 'ui-input ui-input--sm agent-rule-action' }, ACTIONS.map((a) => new Option(a, a)));
  action.value = ACTIONS.includes(rule.action) ? rule.action : 'deny';
  const row = h('div', { class: 'agent-rule-row' }, names, action);
  row.append(h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm ui-btn--icon agent-rule-remove', title: '删除', attrs: { 'aria-label': '删除' }, on: { click: () => row.remove() } }, icon('ri-close-line')));
  return row;
}

function ruleList(kind, label, rules) {
  const rows = h('div', { class: 'agent-rules', dataset: { kind } });
  const used = new Set();
  for (const r of rules) {
    rows.append(ruleRow(kind, used, r));
    used.add(r.tool);
  }
  const add = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm agent-rule-add', text: '+' });
  add.addEventListener('click', () => {
    const taken = new Set([...rows.querySelectorAll('.agent-rule-name')].map((s) => s.value));
    const next = candidates[kind].find((c) => !taken.has(c));
    if (next === undefined) return;
    rows.append(ruleRow(kind, taken, { tool: next, action: 'deny' }));
  });
  return h('div', { class: 'ui-field agent-field' }, h('span', { class: 'ui-field__label', text: label }), rows, add);
}

const labelled = (label, control) => h('label', { class: 'ui-field agent-field' }, h('span', { class: 'ui-field__label', text: label }), control);

function buildBody(item, agent) {
  const native = agent.native === true;
  const name = h('input', { class: 'ui-input ui-input--sm agent-name', type: 'text', value: agent.name || '', disabled: native });
  const description = h('input', { class: 'ui-input ui-input--sm agent-description', type: 'text', value: agent.description || '' });
  const mode = h('select', { class: 'ui-input ui-input--sm agent-mode', disabled: native }, new Option('subagent', 'subagent'), new Option('primary', 'primary'));
  mode.value = agent.mode === 'primary' ? 'primary' : 'subagent';
  const model = h('input', { class: 'ui-input ui-input--sm agent-model', type: 'text', value: agent.model || '', placeholder: 'default' });
  const prompt = h('textarea', { class: 'ui-textarea agent-prompt', rows: 3 });
  prompt.value = agent.prompt || '';
  const bound = new Set(listOf(agent.skills));
  const skillBoxes = candidates.templates.skills.cloneNode(true);
  for (const box of skillBoxes.querySelectorAll('.agent-skill-check')) if (bound.has(box.value)) box.checked = true;
  const { shown } = splitRules(agent);
  const body = h('div', { class: 'agent-body' },
    labelled('Name', name),
    labelled('Description', description),
    labelled('Mode', mode),
    labelled('Model', model),
    labelled('Prompt', prompt),
    h('div', { class: 'ui-field agent-field' }, h('span', { class: 'ui-field__label', text: 'Skills' }), skillBoxes),
    ruleList('tool', 'Permission — Tool', shown.tool),
    ruleList('skill', 'Permission — Skill', shown.skill),
  );
  item.append(body);
}

function agentItem(agent, index) {
  const item = h('div', { class: 'agent-item', dataset: { name: agent.name ?? '', index } });
  const header = h('div', { class: 'agent-header' },
    icon('ri-arrow-right-s-line', 'agent-arrow'),
    h('span', { class: 'agent-title', text: agent.name ?? '' }),
    agent.mode === 'primary' ? h('span', { class: 'ui-badge ui-badge--info', text: 'primary' }) : null,
    agent.native === true ? h('span', { class: 'ui-badge ui-badge--neutral', text: 'native' }) : null,
  );
  if (agent.native !== true) {
    const del = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm ui-btn--icon agent-delete', title: '删除', attrs: { 'aria-label': '删除' } }, icon('ri-delete-bin-line'));
    del.addEventListener('click', (e) => {
      e.stopPropagation();
      agents.splice(index, 1);
      draw();
    });
    header.append(del);
  }
  header.addEventListener('click', () => toggle(item));
  item.append(header);
  return item;
}

function toggle(item, open = !item.classList.contains('is-open')) {
  if (open && !item.querySelector('.agent-body')) buildBody(item, agents[Number(item.dataset.index)]);
  item.classList.toggle('is-open', open);
}

function draw() {
  const list = $('agents-list');
  const frag = document.createDocumentFragment();
  agents.forEach((a, i) => frag.append(agentItem(a, i)));
  fill(list, frag);
}

// --- loading ------------------------------------------------------------------------------------

async function loadAgents() {
  const seq = ++loadSeq;
  const save = $('agents-save');
  const status = $('agents-status');
  save.disabled = true;
  const api = getApiUrl();
  const settle = (p) => p.catch((err) => ({ ok: false, body: { error: err && err.message } }));
  const [agentsRes, skillsRes, setupRes] = await Promise.all([settle(getJson(`${api}/setup/agents`)), settle(getJson(`${api}/skill`)), settle(getJson(`${api}/setup`))]);
  if (seq !== loadSeq) return;
  if (!agentsRes.ok) {
    console.error('[Setup] Failed to load agents:', errorOf(agentsRes.body, agentsRes.status));
    loaded = false;
    showStatus(status, '加载失败，暂不能保存: ' + errorOf(agentsRes.body, 'Failed to load agents'), 'error', 0);
    return;
  }
  agents = listOf(agentsRes.body && agentsRes.body.agents).filter((a) => a && typeof a === 'object');
  skillsFresh = skillsRes.ok && Array.isArray(skillsRes.body && skillsRes.body.skills);
  if (skillsFresh) skills = skillsRes.body.skills.filter((s) => s && typeof s.name === 'string');
  toolsFresh = setupRes.ok && Array.isArray(setupRes.body && setupRes.body.tools);
  if (toolsFresh) tools = setupRes.body.tools;
  rebuildCandidates();
  loaded = true;
  save.disabled = false;
  showStatus(status, '', null, 0);
  draw();
}

// --- collecting ---------------------------------------------------------------------------------

// What an item's form holds, read from the form when it was opened, else as the form would
// show the loaded agent.
function valuesOf(item, agent) {
  const { shown, kept } = splitRules(agent);
  const keptSkills = hiddenSkills(agent);
  const body = item.querySelector('.agent-body');
  if (!body) {
    return {
      name: String(agent.name ?? '').trim(),
      description: String(agent.description ?? '').trim(),
      mode: agent.mode === 'primary' ? 'primary' : 'subagent',
      model: String(agent.model ?? '').trim(),
      prompt: String(agent.prompt ?? '').trim(),
      permission: [...shown.tool, ...shown.skill].map((r) => ({ tool: r.tool, action: ACTIONS.includes(r.action) ? r.action : 'deny' })).concat(kept),
      skills: listOf(agent.skills).filter((n) => candidates.skillSet.has(n)).concat(keptSkills),
    };
  }
  const q = (sel) => body.querySelector(sel);
  return {
    name: q('.agent-name').value.trim(),
    description: q('.agent-description').value.trim(),
    mode: q('.agent-mode').value || 'subagent',
    model: q('.agent-model').value.trim(),
    prompt: q('.agent-prompt').value.trim(),
    permission: [...body.querySelectorAll('.agent-rule-row')].map((r) => ({ tool: r.querySelector('.agent-rule-name').value, action: r.querySelector('.agent-rule-action').value })).concat(kept),
    skills: [...body.querySelectorAll('.agent-skill-check')].filter((b) => b.checked).map((b) => b.value).concat(keptSkills),
  };
}

const sameSet = (a, b) => a.length === b.length && JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());
const ruleKeys = (list) => listOf(list).map((r) => `${r.tool}\n${r.action}`);

// A built-in agent's entry, or null when it overrides nothing. Against the defaults the service
// sends beside it when it does; else against the agent as loaded.
function nativeEntry(v, agent) {
  const entry = { name: v.name };
  const d = agent.defaults && typeof agent.defaults === 'object' ? agent.defaults : null;
  if (d) {
    if (v.description && v.description !== (d.description || '')) entry.description = v.description;
    if (v.prompt && v.prompt !== (d.prompt || '')) entry.prompt = v.prompt;
    if (v.model && v.model !== (d.model || '')) entry.model = v.model;
    if (!sameSet(v.skills, listOf(d.skills))) entry.skills = v.skills;
    if (!sameSet(ruleKeys(v.permission), ruleKeys(d.permission))) entry.permission = v.permission;
  } else {
    const changed = v.description !== (agent.description || '') || v.prompt !== (agent.prompt || '') || v.model !== (agent.model || '') || v.skills.length > 0 || v.permission.length > 0;
    if (!changed) return null;
    for (const k of ['description', 'prompt', 'model']) if (v[k]) entry[k] = v[k];
    if (v.skills.length) entry.skills = v.skills;
    if (v.permission.length) entry.permission = v.permission;
  }
  return Object.keys(entry).length > 1 ? entry : null;
}

function collect() {
  const out = [];
  for (const item of document.querySelectorAll('#agents-list .agent-item')) {
    const agent = agents[Number(item.dataset.index)];
    if (!agent) continue;
    const v = valuesOf(item, agent);
    if (!v.name) continue;
    if (agent.native === true) {
      const entry = nativeEntry(v, agent);
      if (entry) out.push(entry);
      continue;
    }
    const entry = { name: v.name, description: v.description, mode: v.mode };
    if (v.model) entry.model = v.model;
    if (v.prompt) entry.prompt = v.prompt;
    if (v.skills.length) entry.skills = v.skills;
    if (v.permission.length) entry.permission = v.permission;
    out.push(entry);
  }
  return out;
}

async function saveAgents() {
  if (!loaded) return;
  const save = $('agents-save');
  const status = $('agents-status');
  save.disabled = true;
  const release = releaseAtSignInEnd(() => {
    save.disabled = false;
  });
  showStatus(status, '', null, 0);
  try {
    const res = await send(`${getApiUrl()}/setup/agents`, 'PUT', { agents: collect() });
    const body = await jsonOf(res);
    if (!res.ok) {
      showStatus(status, errorOf(body, '保存失败'), 'error', STATUS_CLEAR_MS);
    } else {
      agents = listOf(body && body.agents).filter((a) => a && typeof a === 'object');
      draw();
      showStatus(status, '已保存', 'success', STATUS_CLEAR_MS);
    }
  } catch (err) {
    showStatus(status, (err && err.message) || '保存失败', 'error', STATUS_CLEAR_MS);
  } finally {
    release();
  }
}

function addAgent() {
  if (!loaded) return;
  agents.push({ name: `agent-${Date.now().toString(36)}`, description: '', prompt: '', mode: 'subagent', skills: [], permission: [] });
  draw();
  const items = document.querySelectorAll('#agents-list .agent-item');
  const last = items[items.length - 1];
  if (last) {
    toggle(last, true);
    last.scrollIntoView({ block: 'nearest' });
  }
}

function initAgents() {
  $('agents-save').disabled = true;
  $('agents-save').addEventListener('click', () => saveAgents());
  $('agents-add-btn').addEventListener('click', () => addAgent());
}

export { initAgents, loadAgents, setAgentTools, toolCandidates };
