// The member's link rows (`GET /im/links`): a bare list of snake-case rows {user_a, user_b,
// status, requested_by, updated_at, peerName}. The new-conversation dialog, the friends tab and
// the share chooser all read them here, so that they agree on who is a friend.

// Resolves with the rows (only the well-formed ones); a refused request is an error.
async function fetchLinkRows(fetchWithAuth, apiUrl) {
  const res = await fetchWithAuth(`${apiUrl}/im/links`);
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  const rows = await res.json();
  return Array.isArray(rows) ? rows.filter((r) => r && typeof r === 'object' && typeof r.user_a === 'string' && typeof r.user_b === 'string') : [];
}

// The other side of a row.
function peerIdOf(row, me) {
  return row.user_a === me ? row.user_b : row.user_a;
}

// The peer's name as the row gives it, else the peer's id.
function peerNameOf(row, me) {
  return typeof row.peerName === 'string' && row.peerName ? row.peerName : peerIdOf(row, me);
}

function friendIdSet(rows, me) {
  const ids = new Set();
  for (const r of rows) if (r.status === 'accepted') ids.add(peerIdOf(r, me));
  return ids;
}

export { fetchLinkRows, peerIdOf, peerNameOf, friendIdSet };
