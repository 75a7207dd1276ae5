// What the settings tabs and the mail window share on top of the administration windows' element
// helpers: a JSON read through the signed-in fetch, the error text of an answer, byte sizes.

import { fetchWithAuth } from './os-core.js';

const $ = (id) => document.getElementById(id);

// {ok, status, body}; a body that is not JSON reads as null. Network failures throw.
async function getJson(url) {
  const res = await fetchWithAuth(url);
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  return { ok: res.ok, status: res.status, body };
}

function errorOf(body, fallback) {
  return body && typeof body.error === 'string' && body.error ? body.error : fallback;
}

// A byte count for people: 0 or missing is "0 B"; one decimal above bytes; GB at most.
function formatBytes(n) {
  let v = Number(n) || 0;
  if (v <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

export { $, getJson, errorOf, formatBytes };
