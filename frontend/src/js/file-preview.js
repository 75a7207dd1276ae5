// The file preview: a modal viewer for one file at a time, defined as window.FilePreview by
// this classic script while the page is parsed. It shows PDF (pages drawn by the PDF library,
// each as it scrolls into view), images, Markdown, text and CSV, HTML and DOCX (each in a
// sandboxed frame), and spreadsheets as the PDF the backend makes of them.
//
// Nothing of the member's sign-in or of other files reaches a previewed document: the access
// token goes only to the backend's origin (the injected fetch sees to the header); of an HTML
// document's relative images and style sheets, only those in its own folder and below that the
// backend answers as images and as CSS are fetched here and handed in as data; its relative
// page links go nowhere. HTML and DOCX are shown through js/untrusted-frame.js: in sandboxed
// frames of their own text, with an opaque origin and no access to the page, its storage or the
// host, under a policy that lets nothing leave; only their scroll messages are listened to.
(function () {
  'use strict';

  var PREVIEWABLE_EXT = ['pdf', 'png', 'jpg', 'jpeg', 'gif', 'svg', 'webp', 'txt', 'md', 'csv', 'html', 'htm', 'docx', 'xlsx'];
  var EXT_ICON = {
    pdf: 'ri-file-pdf-line',
    png: 'ri-image-line', jpg: 'ri-image-line', jpeg: 'ri-image-line', gif: 'ri-image-line', svg: 'ri-image-line', webp: 'ri-image-line',
    txt: 'ri-file-text-line', md: 'ri-file-text-line', csv: 'ri-file-text-line',
    html: 'ri-file-code-line', htm: 'ri-file-code-line',
    docx: 'ri-file-word-line', doc: 'ri-file-word-line',
    xlsx: 'ri-file-excel-line', xls: 'ri-file-excel-line',
    pptx: 'ri-file-ppt-line', ppt: 'ri-file-ppt-line',
  };
  var MIME_TYPE_MAP = {
    'application/pdf': 'pdf',
    'image/png': 'image', 'image/jpeg': 'image', 'image/gif': 'image', 'image/svg+xml': 'image', 'image/webp': 'image',
    'text/plain': 'text', 'text/csv': 'text',
    'text/markdown': 'md',
    'text/html': 'html',
  };
  var DOCUMENT_URL = /(?:\/plugin\/[^/?#]+)?\/api\/documents\/[^/?#]+\/file(?:[?#]|$)/;
  var PDF_LIB = '/vendor/pdfjs/pdf.min.js';
  var PDF_WORKER = '/vendor/pdfjs/pdf.worker.min.js';
  // Fonts a PDF names without carrying them (Chinese ones in predefined encodings above all)
  // draw only with the library's character maps; the standard fonts' data serves the rest.
  var PDF_CMAPS = '/vendor/pdfjs/cmaps/';
  var PDF_FONTS = '/vendor/pdfjs/standard_fonts/';
  var DOCX_LIBS = ['/js/jszip.min.js', '/js/docx-preview.js'];
  var FRAME_LIB = '/js/untrusted-frame.js';
  var NO_FETCH = '[FilePreview] fetchWithAuth 未注入，请确保在 initChat() 之后调用 FilePreview';
  var CLOSE_MS = 220;
  var BAR_SHOW_MS = 500;
  var SUBRESOURCE_MAX = 40;
  var SUBRESOURCE_BYTES = 4 * 1024 * 1024;
  var SUBRESOURCE_TOTAL = 16 * 1024 * 1024;
  var SAFE_LINK = /^(https?:|mailto:)/i;

  // The scroll bridge of a framed document: it tells the viewer that its content scrolls.
  var SCROLL_BRIDGE =
    '(function(){var t=null;function s(){try{parent.postMessage("fp-scroll","*")}catch(e){}' +
    'clearTimeout(t);t=setTimeout(function(){try{parent.postMessage("fp-scroll-end","*")}catch(e){}},1000)}' +
    'window.addEventListener("scroll",s,{passive:true});document.addEventListener("scroll",s,{passive:true})})();';

  var authFetch = null;
  var tokenGetter = function () { return ''; };
  var markdownRenderer = null;
  var overlay = null;
  var els = {};
  var currentDownloadUrl = null;
  var currentFilename = null;
  var frameListener = null;
  var pdfState = null;
  var progressTimers = [];
  var barTimer = null;
  var closeTimer = null;
  var generation = 0;
  var libraries = {};

  // --- names and addresses -------------------------------------------------------------

  function getExt(name) {
    var last = String(name || '').split('/').pop().split('?')[0];
    var i = last.lastIndexOf('.');
    return i > 0 ? last.slice(i + 1).toLowerCase() : '';
  }

  function backendOrigin() {
    try {
      return new URL(window.ORVEL_API_URL || location.origin, location.href).origin;
    } catch (e) {
      return location.origin;
    }
  }

  function isBackend(url) {
    try {
      return new URL(url, location.href).origin === backendOrigin();
    } catch (e) {
      return false;
    }
  }

  // The address without its download=1 parameter.
  function inlineUrl(url) {
    try {
      var u = new URL(url, location.href);
      if (u.searchParams.get('download') === '1') {
        var kept = [];
        var dropped = false;
        u.searchParams.forEach(function (v, k) {
          if (!dropped && k === 'download' && v === '1') dropped = true;
          else kept.push([k, v]);
        });
        u.search = new URLSearchParams(kept).toString();
      }
      return /^[a-z][a-z0-9+.-]*:/i.test(url) ? u.href : u.pathname + u.search + u.hash;
    } catch (e) {
      return String(url).replace(/[?&]download=1(?=&|$)/, function (m) { return m[0] === '?' ? '?' : ''; }).replace('?&', '?');
    }
  }

  function isServeUrl(url) {
    return /\/workspace(?:\/shared)?\/serve(?:[?#]|$)/.test(url);
  }

  // A bare file name: a name from a header or a link never names a folder.
  function baseName(name) {
    var last = String(name || '').split(/[\\/]/).pop().replace(/[\u0000-\u001f\u007f]/g, '');
    return last === '.' || last === '..' ? '' : last;
  }

  // The file name of a Content-Disposition value; `filename*` wins over `filename`.
  function dispositionName(value) {
    if (!value) return '';
    var ext = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(value);
    if (ext) {
      try {
        return baseName(decodeURIComponent(ext[2].trim().replace(/^"|"$/g, '')));
      } catch (e) {
        // fall back to the plain name
      }
    }
    var plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(value);
    if (!plain) return '';
    return baseName((plain[2] !== undefined ? plain[2] : plain[1]).trim());
  }

  // A name as the header shows it: its control characters and direction overrides as visible
  // marks in plain letters, as the explorer shows them (the name itself stays as it is for
  // every request and for the download).
  function shownName(name) {
    return String(name).replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, function (c) {
      return '<U+' + ('000' + c.charCodeAt(0).toString(16).toUpperCase()).slice(-4) + '>';
    });
  }

  function contentType(res) {
    return String(res.headers.get('content-type') || '').split(';')[0].trim().toLowerCase();
  }

  function fetchAuthed(url, options) {
    if (!authFetch) return Promise.reject(new Error(NO_FETCH));
    return authFetch(url, options || {});
  }

  // --- the viewer ----------------------------------------------------------------------

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  function icon(cls) {
    return el('i', cls);
  }

  function build() {
    if (overlay) return;
    overlay = el('div', 'fp-overlay');
    overlay.style.display = 'none';
    var modal = el('div', 'fp-modal');
    modal.id = 'fp-modal';
    var header = el('div', 'fp-header');
    var name = el('div', 'fp-filename');
    var fileIcon = icon('ri-file-line');
    fileIcon.id = 'fp-file-icon';
    var nameText = el('span', '', '');
    nameText.id = 'fp-filename-txt';
    name.append(fileIcon, nameText);
    var closeBtn = el('button', 'ui-close fp-close');
    closeBtn.type = 'button';
    closeBtn.id = 'fp-close';
    closeBtn.title = '关闭 (Esc)';
    closeBtn.setAttribute('aria-label', '关闭');
    header.append(name, closeBtn);
    var bar = el('div', 'fp-progress-bar');
    bar.id = 'fp-progress-bar';
    var fill = el('div', 'fp-progress-fill');
    fill.id = 'fp-progress-fill';
    bar.append(fill);
    bar.style.display = 'none';
    var body = el('div', 'fp-body');
    body.id = 'fp-body';
    var dl = el('div', 'fp-download-bar');
    dl.id = 'fp-download-bar';
    var dlBtn = el('button', 'fp-download-btn');
    dlBtn.type = 'button';
    dlBtn.id = 'fp-download-btn';
    dlBtn.append(icon('ri-download-2-line'), document.createTextNode('下载'));
    var nwBtn = el('button', 'fp-newwin-btn');
    nwBtn.type = 'button';
    nwBtn.id = 'fp-newwin-btn';
    nwBtn.title = '在新窗口中打开';
    nwBtn.append(icon('ri-external-link-line'));
    dl.append(dlBtn, nwBtn);
    modal.append(header, bar, body, dl);
    overlay.append(modal);
    document.body.appendChild(overlay);
    els = { modal: modal, icon: fileIcon, name: nameText, bar: bar, fill: fill, body: body, dl: dl, newWin: nwBtn };
    closeBtn.addEventListener('click', close);
    overlay.addEventListener('click', function (e) {
      if (e.target === overlay) close();
    });
    dlBtn.addEventListener('click', download);
    nwBtn.addEventListener('click', openNewWindow);
    body.addEventListener('scroll', onContentScroll, { passive: true });
  }

  function onKey(e) {
    if (e.key === 'Escape') close();
  }

  function showViewer() {
    clearTimeout(closeTimer);
    closeTimer = null;
    overlay.style.display = '';
    requestAnimationFrame(function () {
      overlay.classList.add('fp-visible');
    });
    document.addEventListener('keydown', onKey);
  }

  function hideBar() {
    els.dl.classList.add('fp-hidden');
  }

  function onContentScroll() {
    hideBar();
    clearTimeout(barTimer);
    barTimer = setTimeout(function () {
      barTimer = null;
      els.dl.classList.remove('fp-hidden');
    }, BAR_SHOW_MS);
  }

  function setBody(node) {
    els.body.replaceChildren(node);
  }

  // A drawn PDF page keeps its pixels with its canvas until the canvas itself is collected,
  // which the engine may put off over many previews; emptied here, they go at once.
  function emptyCanvases(root) {
    [].slice.call(root.querySelectorAll('canvas')).forEach(function (c) {
      c.width = 0;
      c.height = 0;
    });
  }

  // What the body shows goes, with the pixels of its pages.
  function clearBody() {
    emptyCanvases(els.body);
    els.body.replaceChildren();
  }

  // Puts the frame into the body behind the loading sign, which stays on show until the
  // frame's document has loaded: until then the frame is a blank white box. The frame is not
  // moved once it is in (a frame put elsewhere in the document loads again): what else the
  // body holds goes instead.
  function revealFrame(gen, frame) {
    frame.classList.add('fp-pending');
    els.body.append(frame);
    // A frame's load waits for the frames inside it and for their pictures.
    return new Promise(function (resolve) {
      frame.addEventListener('load', resolve, { once: true });
    }).then(function () {
      if (!live(gen) || frame.parentNode !== els.body) return;
      [].slice.call(els.body.children).forEach(function (n) {
        if (n !== frame) n.remove();
      });
      frame.classList.remove('fp-pending');
      completeProgress();
    });
  }

  function showLoading() {
    var box = el('div', 'fp-loading');
    box.append(icon('ri-loader-4-line fp-spin'), el('span', '', '加载中...'));
    setBody(box);
  }

  function noPreview(text, keepBar) {
    var box = el('div', 'fp-no-preview');
    box.append(icon('ri-file-warning-line'), el('div', 'fp-no-preview-msg', text || '该文件类型不支持在线预览'));
    var btn = el('button', 'ui-btn ui-btn--primary fp-no-preview-download');
    btn.type = 'button';
    btn.append(icon('ri-download-2-line'), document.createTextNode('直接下载'));
    btn.addEventListener('click', download);
    box.append(btn);
    setBody(box);
    if (!keepBar) {
      hideBar();
      els.dl.classList.add('fp-off');
    }
  }

  // --- progress ----------------------------------------------------------------------------

  function clearProgressTimers() {
    progressTimers.forEach(clearTimeout);
    progressTimers = [];
  }

  function startProgress() {
    clearProgressTimers();
    var fill = els.fill;
    els.bar.style.display = '';
    fill.style.transition = 'none';
    fill.style.width = '0%';
    requestAnimationFrame(function () {
      fill.style.transition = 'width 0.3s';
      fill.style.width = '30%';
      progressTimers.push(setTimeout(function () {
        fill.style.transition = 'width 8s ease-out';
        fill.style.width = '85%';
      }, 300));
    });
  }

  function setProgress(share) {
    clearProgressTimers();
    els.bar.style.display = '';
    els.fill.style.transition = 'width 0.1s linear';
    els.fill.style.width = Math.min(90, Math.round(share * 90)) + '%';
  }

  function completeProgress() {
    clearProgressTimers();
    els.fill.style.transition = 'width 0.2s';
    els.fill.style.width = '100%';
    progressTimers.push(setTimeout(function () {
      els.bar.style.display = 'none';
      els.fill.style.transition = 'none';
      els.fill.style.width = '0%';
    }, 300));
  }

  function hideProgress() {
    clearProgressTimers();
    els.bar.style.display = 'none';
    els.fill.style.transition = 'none';
    els.fill.style.width = '0%';
  }

  // --- shared steps ---------------------------------------------------------------------------

  // Each open gets a generation; work of an earlier open that finishes late changes nothing.
  function live(gen) {
    return gen === generation;
  }

  function fail(gen, text, keepBar) {
    if (!live(gen)) return;
    hideProgress();
    noPreview(text, keepBar);
  }

  function logError(what, err) {
    console.error('[FilePreview] ' + what + ':', err && err.message ? err.message : err);
  }

  function statusText(status) {
    if (status === 401 || status === 403) return '无权限访问该文件';
    if (status === 404) return '文件不存在或已被删除';
    return null;
  }

  function loadScript(src) {
    if (libraries[src]) return libraries[src];
    var present = [].slice.call(document.scripts).some(function (s) {
      return s.getAttribute('src') === src;
    });
    libraries[src] = new Promise(function (resolve, reject) {
      if (present && (src.indexOf('jszip') < 0 || window.JSZip) && (src.indexOf('docx') < 0 || window.docx) && (src !== FRAME_LIB || window.UntrustedFrame)) return resolve();
      var s = document.createElement('script');
      s.src = src;
      s.onload = function () { resolve(); };
      s.onerror = function () {
        delete libraries[src];
        reject(new Error('script failed to load: ' + src));
      };
      document.head.appendChild(s);
    });
    return libraries[src];
  }

  function pdfLibrary() {
    if (!libraries[PDF_LIB]) {
      libraries[PDF_LIB] = import('/vendor/pdfjs/pdf.min.js').then(function (lib) {
        lib.GlobalWorkerOptions.workerSrc = new URL(PDF_WORKER, location.href).href;
        return lib;
      }, function (err) {
        delete libraries[PDF_LIB];
        throw err;
      });
    }
    return libraries[PDF_LIB];
  }

  function frameHelper() {
    if (window.UntrustedFrame) return Promise.resolve(window.UntrustedFrame);
    return loadScript(FRAME_LIB).then(function () {
      if (!window.UntrustedFrame) throw new Error('script failed to load: ' + FRAME_LIB);
      return window.UntrustedFrame;
    });
  }

  // The document in a contained frame (js/untrusted-frame.js): its scripts run in an opaque
  // origin, and only its own scroll messages move the download bar.
  function showFramed(gen, helper, doc) {
    if (!live(gen)) return;
    var frame = helper.frame(doc, 'fp-iframe');
    if (frameListener) window.removeEventListener('message', frameListener);
    frameListener = function (e) {
      if (e.source !== frame.contentWindow) return;
      if (e.data === 'fp-scroll') {
        hideBar();
        clearTimeout(barTimer);
      } else if (e.data === 'fp-scroll-end') {
        els.dl.classList.remove('fp-hidden');
      }
    };
    window.addEventListener('message', frameListener);
    return revealFrame(gen, frame);
  }

  function addBridge(doc) {
    var s = doc.createElement('script');
    s.textContent = SCROLL_BRIDGE;
    (doc.body || doc.documentElement).appendChild(s);
  }

  // --- renderers -----------------------------------------------------------------------------

  // The picture replaces the loading sign once it has loaded, at its own size; only one
  // larger than the body is scaled down to fit (the style sheet's limits).
  function renderImage(gen, url) {
    var img = el('img', 'fp-image');
    img.alt = currentFilename || '';
    var loaded = new Promise(function (resolve, reject) {
      img.onload = resolve;
      img.onerror = reject;
    });
    img.src = url;
    return loaded.then(function () {
      if (!live(gen)) return;
      setBody(img);
      completeProgress();
    }, function () {
      fail(gen, '图片加载失败');
    });
  }

  function fetchText(gen, url, failure, then) {
    return fetchAuthed(url)
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.text();
      })
      .then(function (text) {
        if (live(gen)) then(text);
      })
      .catch(function (err) {
        logError('load', err);
        fail(gen, err && err.message === NO_FETCH ? '加载失败' : failure);
      });
  }

  function renderText(gen, url) {
    return fetchText(gen, url, '内容加载失败', function (text) {
      var pre = el('pre', 'fp-text');
      pre.textContent = text;
      setBody(pre);
      completeProgress();
    });
  }

  function renderMarkdown(gen, url) {
    return fetchText(gen, url, '内容加载失败', function (text) {
      var box = el('div', 'fp-markdown markdown-body');
      var html = null;
      try {
        if (markdownRenderer) html = markdownRenderer(text);
        else if (window.marked && window.DOMPurify) html = window.DOMPurify.sanitize(window.marked.parse(text, { gfm: true, breaks: true }));
      } catch (err) {
        logError('markdown', err);
      }
      if (html === null) {
        box.style.whiteSpace = 'pre-wrap';
        box.textContent = text;
      } else {
        box.innerHTML = html;
      }
      setBody(box);
      completeProgress();
    });
  }

  // The file's folder and its serve address, from the file URL: relative references of a
  // document are resolved there.
  function documentBase(url) {
    var u;
    try {
      u = new URL(url, location.href);
    } catch (e) {
      return null;
    }
    var path = u.searchParams.get('path');
    if (!path) return null;
    var shared = /\/workspace\/shared\/serve$/.test(u.pathname);
    return {
      origin: u.origin,
      folder: path.lastIndexOf('/') >= 0 ? path.slice(0, path.lastIndexOf('/') + 1) : '',
      serve: u.origin + (shared ? '/workspace/shared/serve' : '/workspace/serve'),
    };
  }

  function isRelative(value) {
    var v = String(value || '').trim();
    if (!v || v[0] === '/' || v[0] === '\\' || v[0] === '#') return false;
    return !/^[a-z][a-z0-9+.-]*:/i.test(v);
  }

  // A relative reference of a document in folder "docs/site/" as a workspace path:
  // "img/./a.png" -> "docs/site/img/a.png"; null when it leaves the document's folder (a
  // document reaches its own folder and below, nothing else of the workspace). The reference's
  // segments are read as an address's are: percent-decoded, "\" separating.
  function joinBelow(folder, value) {
    var out = [];
    var segs = folder.split('/');
    for (var i = 0; i < segs.length; i++) {
      if (segs[i] === '' || segs[i] === '.') continue;
      if (segs[i] === '..') return null;
      out.push(segs[i]);
    }
    var floor = out.length;
    var refs = String(value).trim().split(/[?#]/)[0].split(/[\\/]/);
    for (var j = 0; j < refs.length; j++) {
      var p;
      try {
        p = decodeURIComponent(refs[j]);
      } catch (e) {
        return null;
      }
      if (p === '' || p === '.') continue;
      if (/[\\/\u0000]/.test(p)) return null;
      if (p === '..') {
        if (out.length <= floor) return null;
        out.pop();
      } else out.push(p);
    }
    return out.length > floor ? out.join('/') : null;
  }

  function blobToDataUrl(blob) {
    return new Promise(function (resolve, reject) {
      var r = new FileReader();
      r.onload = function () { resolve(r.result); };
      r.onerror = function () { reject(r.error); };
      r.readAsDataURL(blob);
    });
  }

  // What a document may have inlined of each kind: the backend's answer must have this type.
  var INLINED = {
    image: function (type) { return type.indexOf('image/') === 0; },
    css: function (type) { return type === 'text/css'; },
  };

  // Fetches the relative images and style sheets of a document from its own folder and below
  // (at most SUBRESOURCE_MAX of them, each and all bounded in size) with the bearer header, and
  // puts in as data those the backend answers as images and as CSS; whatever is not fetched is
  // dropped. Relative page links lose their target. Works on the parsed document, never on the
  // text.
  function inlineSubresources(doc, base) {
    var budget = { count: 0, bytes: 0 };
    var jobs = [];
    var fetchRel = function (value, kind) {
      if (!base || !isBackend(base.origin)) return Promise.resolve(null);
      var rel = joinBelow(base.folder, value);
      if (!rel || budget.count >= SUBRESOURCE_MAX) return Promise.resolve(null);
      budget.count += 1;
      return fetchAuthed(base.serve + '?path=' + encodeURIComponent(rel))
        .then(function (res) {
          if (!res.ok || !INLINED[kind](contentType(res))) return null;
          return res.blob();
        })
        .then(function (blob) {
          if (!blob || blob.size > SUBRESOURCE_BYTES || budget.bytes + blob.size > SUBRESOURCE_TOTAL) return null;
          budget.bytes += blob.size;
          return kind === 'css' ? blob.text() : blobToDataUrl(blob);
        })
        .catch(function () { return null; });
    };
    [].slice.call(doc.querySelectorAll('base, meta[http-equiv]')).forEach(function (n) { n.remove(); });
    [].slice.call(doc.querySelectorAll('[srcset]')).forEach(function (n) {
      if (n.getAttribute('srcset').split(',').some(function (c) { return isRelative(c.trim().split(/\s+/)[0]); })) n.removeAttribute('srcset');
    });
    [].slice.call(doc.querySelectorAll('img[src], input[src], image[href]')).forEach(function (n) {
      var attr = n.hasAttribute('src') ? 'src' : 'href';
      var v = n.getAttribute(attr);
      if (!isRelative(v)) return;
      n.removeAttribute(attr);
      jobs.push(fetchRel(v, 'image').then(function (data) {
        if (data && /^data:image\//.test(data)) n.setAttribute(attr, data);
      }));
    });
    [].slice.call(doc.querySelectorAll('link[href]')).forEach(function (n) {
      var v = n.getAttribute('href');
      if (!isRelative(v)) return;
      var sheet = /\bstylesheet\b/i.test(n.getAttribute('rel') || '');
      if (!sheet) {
        n.remove();
        return;
      }
      jobs.push(fetchRel(v, 'css').then(function (css) {
        if (css === null) {
          n.remove();
          return;
        }
        var style = doc.createElement('style');
        style.textContent = css;
        n.replaceWith(style);
      }));
    });
    [].slice.call(doc.querySelectorAll('[src]')).forEach(function (n) {
      if (n.tagName === 'IMG' || n.tagName === 'INPUT') return;
      if (isRelative(n.getAttribute('src'))) n.removeAttribute('src');
    });
    [].slice.call(doc.querySelectorAll('a[href], area[href], form[action]')).forEach(function (n) {
      var attr = n.tagName === 'FORM' ? 'action' : 'href';
      if (isRelative(n.getAttribute(attr))) n.removeAttribute(attr);
    });
    return Promise.all(jobs);
  }

  function renderHtml(gen, url) {
    return fetchAuthed(url)
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.text();
      })
      .then(function (text) {
        if (!live(gen)) return null;
        var doc = new DOMParser().parseFromString(text, 'text/html');
        return Promise.all([frameHelper(), inlineSubresources(doc, documentBase(url))]).then(function (done) {
          addBridge(doc);
          return showFramed(gen, done[0], doc);
        });
      })
      .catch(function (err) {
        logError('html', err);
        fail(gen, err && err.message === NO_FETCH ? '加载失败' : '文件加载失败或不存在');
      });
  }

  var DOCX_OPTIONS = {
    className: 'fp-docx-content',
    inWrapper: true,
    ignoreWidth: false,
    ignoreHeight: false,
    ignoreFonts: false,
    breakPages: true,
    useBase64URL: true,
  };
  var DOCX_CSS = 'body{margin:0;background:#f5f5f5}.fp-docx-content-wrapper{padding:16px 0}';

  function renderDocx(gen, url) {
    return fetchAuthed(url)
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.arrayBuffer();
      })
      .then(function (bytes) {
        if (!live(gen)) return null;
        return DOCX_LIBS.reduce(function (p, src) {
          return p.then(function () { return loadScript(src); });
        }, frameHelper()).then(function () {
          var helper = window.UntrustedFrame;
          return helper.docxDocument(bytes, DOCX_OPTIONS, 'fp-docx', DOCX_CSS).then(function (doc) {
            addBridge(doc);
            return showFramed(gen, helper, doc);
          });
        });
      })
      .catch(function (err) {
        logError('docx', err);
        fail(gen, err && err.message === NO_FETCH ? '加载失败' : '文档加载失败');
      });
  }

  // The conversion address of a spreadsheet, on the file URL's own origin. The service has one
  // conversion route: files of the shared space go there with their path as well.
  function xlsxUrl(url) {
    var u;
    try {
      u = new URL(url, location.href);
    } catch (e) {
      return String(url).replace('/workspace/serve', '/workspace/preview-xlsx');
    }
    var path = u.searchParams.get('path');
    if (path) return u.origin + '/workspace/preview-xlsx?path=' + encodeURIComponent(path);
    var m = /^\/(?:session|conversations)\/([^/]+)\/attachment\/([^/]+)$/.exec(u.pathname);
    if (m) {
      return u.origin + '/workspace/preview-xlsx?session=' + encodeURIComponent(decodeURIComponent(m[1])) + '&part=' + encodeURIComponent(decodeURIComponent(m[2]));
    }
    return String(url).replace(/\/workspace(\/shared)?\/serve/, '/workspace/preview-xlsx');
  }

  // --- PDF --------------------------------------------------------------------------------------

  function releasePdf() {
    if (!pdfState) return;
    if (pdfState.observer) pdfState.observer.disconnect();
    if (pdfState.doc) pdfState.doc.destroy().catch(function () {});
    pdfState = null;
  }

  function openOutside(href) {
    if (!SAFE_LINK.test(href)) return;
    var host = window.__HOST__;
    if (host && host.shell && typeof host.shell.open === 'function') {
      host.shell.open(href).catch(function (err) { logError('link', err); });
    } else {
      window.open(href, '_blank', 'noopener,noreferrer');
    }
  }

  function drawPage(state, holder, n) {
    return state.doc.getPage(n).then(function (page) {
      var width = Math.max(200, els.body.clientWidth - 32);
      var base = page.getViewport({ scale: 1 });
      var scale = width / base.width;
      var viewport = page.getViewport({ scale: scale });
      var ratio = window.devicePixelRatio || 1;
      var canvas = document.createElement('canvas');
      canvas.className = 'fp-pdf-canvas';
      canvas.width = Math.floor(viewport.width * ratio);
      canvas.height = Math.floor(viewport.height * ratio);
      canvas.style.width = Math.floor(viewport.width) + 'px';
      canvas.style.height = Math.floor(viewport.height) + 'px';
      holder.style.width = canvas.style.width;
      holder.style.height = canvas.style.height;
      holder.replaceChildren(canvas);
      var ctx = canvas.getContext('2d');
      var task = page.render({ canvasContext: ctx, viewport: viewport, transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : null });
      return task.promise.then(function () {
        return page.getAnnotations();
      }).then(function (annots) {
        annots.forEach(function (a) {
          if (a.subtype !== 'Link' || !a.url || !SAFE_LINK.test(a.url)) return;
          var r = viewport.convertToViewportRectangle(a.rect);
          var link = document.createElement('a');
          link.className = 'fp-pdf-link';
          link.href = a.url;
          link.rel = 'noopener noreferrer';
          link.style.left = Math.min(r[0], r[2]) + 'px';
          link.style.top = Math.min(r[1], r[3]) + 'px';
          link.style.width = Math.abs(r[2] - r[0]) + 'px';
          link.style.height = Math.abs(r[3] - r[1]) + 'px';
          link.addEventListener('click', function (e) {
            e.preventDefault();
            e.stopPropagation();
            openOutside(a.url);
          });
          holder.append(link);
        });
      });
    });
  }

  // Shows a PDF's pages, each drawn when it comes near the visible part of the body.
  function showPdf(gen, bytes) {
    return pdfLibrary().then(function (lib) {
      if (!live(gen)) return null;
      return lib.getDocument({
        data: bytes,
        isEvalSupported: false,
        enableXfa: false,
        cMapUrl: new URL(PDF_CMAPS, location.href).href,
        cMapPacked: true,
        standardFontDataUrl: new URL(PDF_FONTS, location.href).href,
      }).promise.then(function (doc) {
        if (!live(gen)) {
          doc.destroy();
          return;
        }
        releasePdf();
        var state = { doc: doc, observer: null };
        pdfState = state;
        var pages = el('div', 'fp-pdf');
        var first = null;
        return doc.getPage(1).then(function (p1) {
          var base = p1.getViewport({ scale: 1 });
          var width = Math.max(200, els.body.clientWidth - 32);
          var height = Math.round((width / base.width) * base.height);
          var observer = new IntersectionObserver(function (entries) {
            entries.forEach(function (entry) {
              if (!entry.isIntersecting) return;
              var holder = entry.target;
              observer.unobserve(holder);
              drawPage(state, holder, Number(holder.dataset.page)).catch(function (err) {
                if (pdfState === state) logError('pdf page', err);
              });
            });
          }, { root: els.body, rootMargin: '400px 0px' });
          state.observer = observer;
          for (var n = 1; n <= doc.numPages; n++) {
            var holder = el('div', 'fp-pdf-page');
            holder.dataset.page = String(n);
            holder.style.width = width + 'px';
            holder.style.height = height + 'px';
            pages.append(holder);
            if (!first) first = holder;
          }
          // The pages replace the loading sign once the first is drawn (until then it would
          // be a blank white page); the others are drawn as they come near.
          return drawPage(state, first, 1).catch(function (err) {
            logError('pdf page', err);
          }).then(function () {
            if (!live(gen) || pdfState !== state) return emptyCanvases(pages);
            setBody(pages);
            [].slice.call(pages.children, 1).forEach(function (h) { observer.observe(h); });
            completeProgress();
          });
        });
      });
    });
  }

  function renderPdf(gen, url) {
    // The library loads while the file is on its way rather than after it.
    pdfLibrary().catch(function () {});
    return fetchAuthed(url)
      .then(function (res) {
        if (!res.ok) {
          var e = new Error('HTTP ' + res.status);
          e.status = res.status;
          throw e;
        }
        var total = Number(res.headers.get('content-length')) || 0;
        if (!res.body || !res.body.getReader) return res.arrayBuffer().then(function (b) { return new Uint8Array(b); });
        var reader = res.body.getReader();
        var chunks = [];
        var received = 0;
        var pump = function () {
          return reader.read().then(function (step) {
            if (step.done) return;
            if (!live(gen)) {
              reader.cancel().catch(function () {});
              return;
            }
            chunks.push(step.value);
            received += step.value.length;
            if (total) setProgress(received / total);
            return pump();
          });
        };
        return pump().then(function () {
          var all = new Uint8Array(received);
          var at = 0;
          chunks.forEach(function (c) {
            all.set(c, at);
            at += c.length;
          });
          return all;
        });
      })
      .then(function (bytes) {
        if (!live(gen)) return null;
        var magic = String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]);
        if (bytes.length < 4 || magic !== '%PDF') {
          hideProgress();
          noPreview('该文件为 Office 格式，不支持在线预览');
          return null;
        }
        return showPdf(gen, bytes);
      })
      .catch(function (err) {
        logError('pdf', err);
        if (err && err.message === NO_FETCH) return fail(gen, '加载失败');
        var s = err && err.status;
        if (s === 500) return fail(gen, '文件渲染失败，请稍后重试');
        var text = statusText(s);
        if (text) return fail(gen, text);
        fail(gen, 'PDF 加载失败', true);
      });
  }

  function renderXlsx(gen, url) {
    return renderPdf(gen, xlsxUrl(url));
  }

  // Document links of plug-ins: the HEAD answer says what the file is.
  function fetchAndDispatch(gen, url) {
    return fetchAuthed(url, { method: 'HEAD' })
      .then(function (res) {
        if (!live(gen)) return null;
        if (!res.ok) {
          return fail(gen, statusText(res.status) || '加载失败 (' + res.status + ')');
        }
        var type = contentType(res);
        var name = dispositionName(res.headers.get('content-disposition'));
        var ext = getExt(name);
        if (type === 'application/pdf' || ext === 'pdf') {
          els.icon.className = 'ri-file-pdf-line';
          return renderPdf(gen, url);
        }
        if (type.indexOf('wordprocessingml') >= 0 || ext === 'docx') {
          els.icon.className = 'ri-file-word-line';
          rename(name);
          return renderDocx(gen, url);
        }
        if (type.indexOf('spreadsheetml') >= 0 || ext === 'xlsx') {
          els.icon.className = 'ri-file-excel-line';
          rename(name);
          var api = window.ORVEL_API_URL || location.origin;
          return renderPdf(gen, api + '/workspace/preview-xlsx?url=' + encodeURIComponent(new URL(url, location.href).href));
        }
        if (type.indexOf('image/') === 0) return renderImage(gen, url);
        hideProgress();
        noPreview();
        return null;
      })
      .catch(function (err) {
        logError('head', err);
        fail(gen, err && err.message === NO_FETCH ? '加载失败' : '网络请求失败');
      });
  }

  function rename(name) {
    if (!name) return;
    currentFilename = name;
    els.name.textContent = shownName(name);
  }

  function probe(gen, url) {
    return fetchAuthed(url, { headers: { Range: 'bytes=0-0' } })
      .then(function (res) {
        if (!live(gen)) return null;
        if (res.body && res.body.cancel) res.body.cancel().catch(function () {});
        var kind = res.ok ? MIME_TYPE_MAP[contentType(res)] : null;
        if (!kind) {
          hideProgress();
          if (!res.ok) return noPreview('加载失败');
          return noPreview();
        }
        if (kind === 'pdf') els.icon.className = 'ri-file-pdf-line';
        return dispatch(gen, kind, url);
      })
      .catch(function (err) {
        logError('probe', err);
        fail(gen, '加载失败');
      });
  }

  function dispatch(gen, kind, url) {
    if (kind === 'pdf') return renderPdf(gen, url);
    if (kind === 'image') return renderImage(gen, url);
    if (kind === 'md') return renderMarkdown(gen, url);
    if (kind === 'html') return renderHtml(gen, url);
    if (kind === 'docx') return renderDocx(gen, url);
    if (kind === 'xlsx') return renderXlsx(gen, url);
    return renderText(gen, url);
  }

  var KIND_BY_EXT = { pdf: 'pdf', png: 'image', jpg: 'image', jpeg: 'image', gif: 'image', svg: 'image', webp: 'image', md: 'md', html: 'html', htm: 'html', docx: 'docx', xlsx: 'xlsx' };

  // --- open, close, download ----------------------------------------------------------------

  function release() {
    if (frameListener) window.removeEventListener('message', frameListener);
    frameListener = null;
    releasePdf();
  }

  function open(url, filename) {
    build();
    release();
    generation += 1;
    var gen = generation;
    currentDownloadUrl = String(url || '');
    currentFilename = filename ? String(filename) : 'file';
    els.name.textContent = shownName(currentFilename);
    els.icon.className = EXT_ICON[getExt(currentFilename)] || 'ri-file-line';
    clearBody();
    els.dl.classList.remove('fp-hidden', 'fp-off');
    clearTimeout(barTimer);
    // One window and no outside browser inside the desktop program: a token address must not
    // reach the system browser. Elsewhere only backend files open in the preview page.
    els.newWin.hidden = !!window.__HOST__ || !isBackend(currentDownloadUrl);
    hideProgress();
    var inline = inlineUrl(currentDownloadUrl);
    var ext = getExt(currentFilename);
    showViewer();
    showLoading();
    startProgress();
    if (PREVIEWABLE_EXT.indexOf(ext) < 0) {
      if (DOCUMENT_URL.test(inline.split('#')[0])) return fetchAndDispatch(gen, inline);
      return probe(gen, inline);
    }
    return dispatch(gen, KIND_BY_EXT[ext] || 'text', inline);
  }

  function close() {
    if (!overlay) return;
    generation += 1;
    var gen = generation;
    overlay.classList.remove('fp-visible');
    document.removeEventListener('keydown', onKey);
    clearTimeout(barTimer);
    barTimer = null;
    hideProgress();
    release();
    clearTimeout(closeTimer);
    closeTimer = setTimeout(function () {
      closeTimer = null;
      // A file opened during the fade keeps its content.
      if (gen !== generation) return;
      overlay.style.display = 'none';
      clearBody();
      // The closed viewer keeps nothing of the file it showed (its address may carry a token).
      currentDownloadUrl = null;
      currentFilename = null;
      els.name.textContent = '';
    }, CLOSE_MS);
  }

  function download() {
    if (!currentDownloadUrl) return;
    var href = currentDownloadUrl;
    if (isServeUrl(href) && !/[?&]download=1(&|$)/.test(href)) href += (href.indexOf('?') >= 0 ? '&' : '?') + 'download=1';
    var a = document.createElement('a');
    a.href = href;
    a.download = baseName(currentFilename) || 'file';
    a.target = '_blank';
    a.rel = 'noopener';
    a.style.display = 'none';
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  function openNewWindow() {
    if (!currentDownloadUrl || window.__HOST__ || !isBackend(currentDownloadUrl)) return;
    var target = '/preview-page/index.html?url=' + encodeURIComponent(currentDownloadUrl) + '&token=' + encodeURIComponent(tokenGetter() || '');
    window.open(new URL(target, location.href).href, '_blank', 'noopener');
  }

  window.FilePreview = {
    open: function (url, filename) {
      return open(url, filename);
    },
    close: close,
    injectFetch: function (fn) {
      if (typeof fn !== 'function') throw new Error('[FilePreview] injectFetch 参数必须是函数');
      authFetch = fn;
    },
    injectAuth: function (fn) {
      if (typeof fn !== 'function') throw new Error('[FilePreview] injectAuth 参数必须是函数');
      tokenGetter = fn;
    },
    // The message renderer's Markdown (sanitised, with the page's link handling).
    injectMarkdown: function (fn) {
      if (typeof fn !== 'function') throw new Error('[FilePreview] injectMarkdown 参数必须是函数');
      markdownRenderer = fn;
    },
    canPreview: function (filename) {
      return PREVIEWABLE_EXT.indexOf(getExt(filename)) >= 0;
    },
    _download: download,
  };
})();
