// Which of some texts the page still holds in its script heap: a heap snapshot of the page
// (after forced collections) searched for the strings that its own objects reach. What only the
// driver's console record keeps (the console messages it has seen) does not count: the page
// holds no reference to it.

async function snapshotOf(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('HeapProfiler.enable');
    for (let i = 0; i < 3; i++) await cdp.send('HeapProfiler.collectGarbage');
    const chunks = [];
    cdp.on('HeapProfiler.addHeapSnapshotChunk', (p) => chunks.push(p.chunk));
    await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
    return JSON.parse(chunks.join(''));
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// The marks (strings) that some string reachable from the page's roots contains.
async function heldTexts(page, marks) {
  const s = await snapshotOf(page);
  const { node_fields: nf, node_types: nodeTypes, edge_fields: ef, edge_types: edgeTypes } = s.snapshot.meta;
  const N = nf.length;
  const E = ef.length;
  const iType = nf.indexOf('type');
  const iName = nf.indexOf('name');
  const iEdges = nf.indexOf('edge_count');
  const eType = ef.indexOf('type');
  const eName = ef.indexOf('name_or_index');
  const eTo = ef.indexOf('to_node');
  const types = nodeTypes[0];
  const kinds = edgeTypes[0];
  const count = s.nodes.length / N;
  const firstEdge = new Uint32Array(count + 1);
  for (let i = 0, e = 0; i < count; i++) {
    firstEdge[i] = e;
    e += s.nodes[i * N + iEdges] * E;
  }
  firstEdge[count] = s.edges.length;
  const seen = new Uint8Array(count);
  const queue = [0];
  seen[0] = 1;
  const found = new Set();
  while (queue.length) {
    const i = queue.pop();
    const type = types[s.nodes[i * N + iType]];
    if (type === 'string' || type === 'concatenated string' || type === 'sliced string') {
      const text = s.strings[s.nodes[i * N + iName]];
      for (const m of marks) if (text.includes(m)) found.add(m);
    }
    for (let e = firstEdge[i]; e < firstEdge[i + 1]; e += E) {
      const kind = kinds[s.edges[e + eType]];
      if (kind === 'weak') continue;
      if (kind !== 'element' && kind !== 'hidden' && String(s.strings[s.edges[e + eName]]).includes('DevTools console')) continue;
      const to = s.edges[e + eTo] / N;
      if (!seen[to]) {
        seen[to] = 1;
        queue.push(to);
      }
    }
  }
  return marks.filter((m) => found.has(m));
}

export { heldTexts };
