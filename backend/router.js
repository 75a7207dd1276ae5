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

class Router {
  constructor() {
    this.routes = [];
  }

  add(method, pattern, handler) {
    this.routes.push({ method, segs: compile(pattern), handler });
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
