// Breakpoints, read from the token sheet so that scripts and style sheets share one source.
// A window 768 px wide or narrower is a phone, in scripts as in the sheets' max-width: 768px
// rules.

const FALLBACK = { sm: 480, md: 768, lg: 1024 };

function readToken(name) {
  const raw = getComputedStyle(document.documentElement).getPropertyValue(`--breakpoint-${name}`);
  const n = parseInt(raw, 10);
  // Without the token sheet (a page that forgot to link it) keep the documented values
  // rather than NaN, which would make every query false.
  return Number.isFinite(n) ? n : FALLBACK[name];
}

const BREAKPOINTS = {
  get sm() {
    return readToken('sm');
  },
  get md() {
    return readToken('md');
  },
  get lg() {
    return readToken('lg');
  },
};

const md = BREAKPOINTS.md;
const matches = {
  mobile: window.matchMedia(`(max-width: ${md}px)`),
  desktop: window.matchMedia(`(min-width: ${md + 1}px)`),
};

export { BREAKPOINTS, matches };
