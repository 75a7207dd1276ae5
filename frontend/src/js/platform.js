// Platform detection: the desktop host defines window.__HOST_INTERNALS__ before any page
// script runs, so its presence is what tells the host from a plain browser page. Computed
// once, when the module is first evaluated; the inline script at the top of index.html runs
// the same test for the `data-platform` marker.

const isDesktopHost = typeof window !== 'undefined' && !!window.__HOST_INTERNALS__;
const platform = isDesktopHost ? 'desktop' : 'web';
const desktopHost = isDesktopHost ? window.__HOST__ || null : null;
const hostInternals = isDesktopHost ? window.__HOST_INTERNALS__ : null;
// Dates, times and numbers follow the page's own language, never the process locale: inside
// the host that is the system's (often C) locale, which would mix "02:36 PM" into a Chinese UI.
const pageLocale = (typeof document !== 'undefined' && document.documentElement.lang) || 'zh-CN';

export { isDesktopHost, platform, desktopHost, hostInternals, pageLocale };
