// The portal: the one static host element of everything that floats above the page. It is
// written into index.html as the last element of the body; the kit never creates it,
// because a portal made on the fly could land inside a transformed or clipped container.

const MISSING = '#ui-portal not found in DOM. It must be statically declared in index.html (see Stage 1 §3.7.2).';

function getPortal() {
  const el = document.getElementById('ui-portal');
  if (!el) throw new Error(MISSING);
  return el;
}

export { getPortal };
