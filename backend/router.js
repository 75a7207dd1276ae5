// A small path router: routes are "METHOD /a/:param/b" patterns, matched segment by segment.
// A trailing "/*" matches the rest of the path (available as params['*']).

function compile(pattern) {
  const segs = pattern.split('/').filter(Boolean);
  return segs;
}

function matchSegs(segs, parts) {
  const params = {};
  for (let i = 0; i < segs.length; i++) {
    const s = segs[i];
    if (s === '*') {
      params['*'] = parts.slice(i).join('/');
      return params;
    }
    if (i >= parts.length) return null;
    if (s.startsWith(':')) params[s.slice(1)] = parts[i];
    else if (s !== parts[i]) return null;
  }
  return segs.length === parts.length ? params : null;
}

// Whether a route pattern falls within a contract row: the same method, literal segments
// equal, a row's ":name" taking any one segment and its "*" the rest. Parameter names do not
// matter.
function covers(row, method, segs) {
  if (row.method !== method) return false;
  for (let i = 0; i < row.segs.length; i++) {
    const r = row.segs[i];
    if (r === '*') return i < segs.length;
    if (i >= segs.length) return false;
    if (r.startsWith(':')) {
      if (segs[i] === '*') return false;
      continue;
    }
    if (r !== segs[i]) return false;
  }
  return row.segs.length === segs.length;
}

const shape = (segs) => segs.map((s) => (s.startsWith(':') ? ':' : s)).join('/');

// The test-control API (/__test/) and the pages a test adds for itself (/__probe/ and the
// like) live outside the service's contract, under names no service route has.
const TEST_PREFIX = '/__';

class Router {
  // `contract`: the service's routes [{method, path}]. Every route added must fall within one
  // of them (the test-only routes aside), so that the stand-in answers nothing the service
  // does not have.
  constructor(contract = null) {
    this.routes = [];
    this.contract = contract && contract.map((r) => ({ method: r.method, path: r.path, segs: compile(r.path) }));
  }

  add(method, pattern, handler) {
    const segs = compile(pattern);
    if (this.contract && !pattern.startsWith(TEST_PREFIX) && !this.contract.some((row) => covers(row, method, segs))) {
      throw new Error(`${method} ${pattern} is no route of the service's contract`);
    }
    this.routes.push({ method, segs, handler });
  }

  // The contract rows that no added route serves as written.
  unserved() {
    if (!this.contract) return [];
    return this.contract.filter((row) => !this.routes.some((r) => r.method === row.method && shape(r.segs) === shape(row.segs)));
  }

  get(p, h) { this.add('GET', p, h); }
  post(p, h) { this.add('POST', p, h); }
  put(p, h) { this.add('PUT', p, h); }
  patch(p, h) { this.add('PATCH', p, h); }
  delete(p, h) { this.add('DELETE', p, h); }

  // Returns {handler, params} for the first route that matches, or null. A path that
  // matches under another method only yields {methodNotAllowed: true}.
  find(method, pathname) {
    let parts;
    try {
      parts = pathname.split('/').filter(Boolean).map(decodeURIComponent);
    } catch {
      return null;
    }
    let other = false;
    for (const r of this.routes) {
      const params = matchSegs(r.segs, parts);
      if (!params) continue;
      if (r.method === method) return { handler: r.handler, params };
      other = true;
    }
    return other ? { methodNotAllowed: true } : null;
  }
}

export { Router };
