// Untrusted documents (previewed HTML files, rendered DOCX files) are shown only through this
// classic script, which the file preview and the standalone preview page load the first time
// they show one; it defines window.UntrustedFrame.
//
// Such a document never gets an origin of ours: it lives in a sandboxed frame made from its
// own text (srcdoc), never behind a blob: or other address that the member could open in a tab
// of this origin. And it lets nothing leave: its policy allows only its own inline scripts and
// styles and embedded data, so nothing is fetched, sent, submitted or framed; and the frame
// sits inside a second sandboxed frame under that same policy, because a frame's own
// navigations (a script setting its location, a refresh) are checked against the policy of the
// document holding it, and the outer document lets it navigate nowhere. Neither frame may open
// windows, submit forms, download or navigate the page.
(function () {
  'use strict';

  var POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; " +
    "font-src data:; media-src data:; connect-src 'none'; frame-src 'none'; child-src 'none'; " +
    "worker-src 'none'; object-src 'none'; form-action 'none'; base-uri 'none'";
  var SANDBOX = 'allow-scripts';
  var OUTER_STYLE = 'html,body{margin:0;height:100%;overflow:hidden}iframe{display:block;border:0;width:100%;height:100%}';
  // The outer document passes its document's messages on to its own parent, so that for the
  // page the document posts to its parent as if it were framed directly (the page still
  // listens only to the frame it made).
  var RELAY = 'addEventListener("message",function(e){if(e.source===frames[0])parent.postMessage(e.data,"*")});';
  var URL_ATTRS = ['href', 'src', 'xlink:href', 'action', 'formaction', 'poster', 'background', 'data', 'srcset'];
  var DATA_IMAGE = /^data:image\/(png|jpe?g|gif|webp|bmp|svg\+xml|x-emf|x-wmf|tiff)[;,]/i;
  // An embedded picture whose package names no type (some writers list it only under a part
  // name the renderer does not match) arrives as data of no image type: its first bytes say
  // which of these it is, and anything else stays out.
  var SIGNATURES = [
    ['image/png', [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]],
    ['image/jpeg', [0xff, 0xd8, 0xff]],
    ['image/gif', [0x47, 0x49, 0x46, 0x38]],
    ['image/webp', [0x52, 0x49, 0x46, 0x46, -1, -1, -1, -1, 0x57, 0x45, 0x42, 0x50]],
  ];
  var UNTYPED_DATA = /^data:(?!image\/)[^,;]*;base64,/i;
  // List bullets of the symbol fonts sit in the private-use area, where no font installed here
  // has a glyph: each font's bullets drawn with their Unicode characters instead.
  var SYMBOL_BULLETS = {
    symbol: { '\uf0b7': '\u2022', '\uf0a8': '\u2666', '\uf0e0': '\u25ca' },
    wingdings: { '\uf0a7': '\u25aa', '\uf06c': '\u25cf', '\uf06e': '\u25a0', '\uf071': '\u2751', '\uf076': '\u2756', '\uf0d8': '\u27a2', '\uf0fc': '\u2714' },
  };
  var SYMBOL_FONT = /font-family\s*:\s*[^;}]*?\b(symbol|wingdings)\b/i;
  var PRIVATE_USE = /[\uf020-\uf0ff]/g;
  // Word's page, for a section that gives no size or margins: US Letter, an inch all round.
  var DEFAULT_MARGIN = '72pt';
  var DEFAULT_PAGE = { width: '612pt', minHeight: '792pt' };

  function escapeAttr(text) {
    return String(text).replace(/&/g, '&amp;').replace(/"/g, '&quot;');
  }

  function policyMeta(doc) {
    var meta = doc.createElement('meta');
    meta.setAttribute('http-equiv', 'Content-Security-Policy');
    meta.setAttribute('content', POLICY);
    return meta;
  }

  function serialize(doc) {
    return '<!DOCTYPE html>\n' + doc.documentElement.outerHTML;
  }

  // The document as it goes into its frame: the policy first in its head (the frame inherits
  // the outer one's as well), without what could widen or redirect it (<base>, <meta
  // http-equiv>), and with its links opening a new context, which the sandbox refuses, rather
  // than replacing the document with an error page.
  function prepare(doc) {
    [].slice.call(doc.querySelectorAll('base, meta[http-equiv]')).forEach(function (n) { n.remove(); });
    [].slice.call(doc.querySelectorAll('a[href], area[href]')).forEach(function (a) {
      if (String(a.getAttribute('href')).trim().charAt(0) === '#') return;
      a.setAttribute('target', '_blank');
      a.setAttribute('rel', 'noopener noreferrer');
    });
    var head = doc.head || doc.documentElement.insertBefore(doc.createElement('head'), doc.documentElement.firstChild);
    head.insertBefore(policyMeta(doc), head.firstChild);
  }

  // The text of the outer document that holds the prepared document in its own frame.
  function outerText(doc) {
    prepare(doc);
    return '<!DOCTYPE html><html><head><meta charset="utf-8">' +
      '<meta http-equiv="Content-Security-Policy" content="' + escapeAttr(POLICY) + '">' +
      '<style>' + OUTER_STYLE + '</style><script>' + RELAY + '</script></head><body>' +
      '<iframe sandbox="' + SANDBOX + '" referrerpolicy="no-referrer" srcdoc="' + escapeAttr(serialize(doc)) + '"></iframe>' +
      '</body></html>';
  }

  // A frame element for the document (a Document, changed on the way); `className` is its class.
  function frame(doc, className) {
    var f = document.createElement('iframe');
    if (className) f.className = className;
    f.setAttribute('sandbox', SANDBOX);
    f.setAttribute('referrerpolicy', 'no-referrer');
    f.srcdoc = outerText(doc);
    return f;
  }

  // A data: address of no image type relabelled by its bytes, or null when they are none of
  // the picture types above.
  function typedImage(value) {
    var m = UNTYPED_DATA.exec(value);
    if (!m) return value;
    var head;
    try {
      head = atob(value.slice(m[0].length, m[0].length + 16));
    } catch (e) {
      return null;
    }
    for (var i = 0; i < SIGNATURES.length; i++) {
      var sig = SIGNATURES[i][1];
      var hit = sig.every(function (b, k) { return b < 0 || head.charCodeAt(k) === b; });
      if (hit) return 'data:' + SIGNATURES[i][0] + ';base64,' + value.slice(m[0].length);
    }
    return null;
  }

  function mapBullets(text, font) {
    var table = SYMBOL_BULLETS[font.toLowerCase()];
    return text.replace(PRIVATE_USE, function (c) { return table[c] || c; });
  }

  // Style rules that draw with a symbol font, and text in such a font, get their bullets.
  function symbolSheet(css) {
    return css.replace(/\{[^{}]*\}/g, function (block) {
      var m = SYMBOL_FONT.exec(block);
      return m ? mapBullets(block, m[1]) : block;
    });
  }

  function symbolText(root) {
    [].slice.call(root.querySelectorAll('span[style*="font-family"]')).forEach(function (n) {
      var m = SYMBOL_FONT.exec(n.getAttribute('style'));
      if (!m) return;
      [].slice.call(n.childNodes).forEach(function (t) {
        if (t.nodeType === 3) t.data = mapBullets(t.data, m[1]);
      });
    });
  }

  // Pages of a section that names no margins (or no size) get the default ones rather than
  // none, which would put the text on the page's edges and shrink the page to its content.
  function defaultMargins(root, className, options) {
    [].slice.call(root.querySelectorAll('section.' + className)).forEach(function (page) {
      ['paddingTop', 'paddingRight', 'paddingBottom', 'paddingLeft'].forEach(function (side) {
        if (!page.style[side]) page.style[side] = DEFAULT_MARGIN;
      });
      if (!options.ignoreWidth && !page.style.width) page.style.width = DEFAULT_PAGE.width;
      if (!options.ignoreHeight && !page.style.minHeight) page.style.minHeight = DEFAULT_PAGE.minHeight;
    });
  }

  // Rendered DOCX markup keeps no script, no handler and no address other than a web link or
  // an anchor in the page (for links) and an embedded image (anywhere else): an external image
  // of the document is dropped, not fetched.
  function stripActive(root) {
    [].slice.call(root.querySelectorAll('script, iframe, object, embed, base, meta, form, link')).forEach(function (n) { n.remove(); });
    [].slice.call(root.querySelectorAll('*')).forEach(function (n) {
      [].slice.call(n.attributes).forEach(function (a) {
        var name = a.name.toLowerCase();
        if (name.indexOf('on') === 0) return n.removeAttribute(a.name);
        if (URL_ATTRS.indexOf(name) < 0) return;
        var v = String(a.value).replace(/[\u0000-\u0020\u007f]+/g, '');
        var link = (name === 'href' || name === 'xlink:href') && n.tagName.toLowerCase() === 'a';
        if (!link && name !== 'srcset') {
          var typed = typedImage(v);
          if (typed === null) return n.removeAttribute(a.name);
          if (typed !== v) {
            n.setAttribute(a.name, typed);
            v = typed;
          }
        }
        var ok = link ? /^https?:/i.test(v) || v[0] === '#' : DATA_IMAGE.test(v);
        if (!ok) n.removeAttribute(a.name);
      });
    });
  }

  // A DOCX file's bytes as a document of its own for frame(), rendered detached by the
  // docx-preview library (already loaded), so that nothing of it enters the page itself: the
  // library's style sheets, then `css`, then the rendered markup, stripped, in a block of class
  // `wrapClass`. Resolves with the Document.
  function docxDocument(bytes, options, wrapClass, css) {
    var holder = document.implementation.createHTMLDocument('docx');
    var body = holder.createElement('div');
    var styles = holder.createElement('div');
    return window.docx.renderAsync(bytes, body, styles, options).then(function () {
      var doc = document.implementation.createHTMLDocument('');
      var meta = doc.createElement('meta');
      meta.setAttribute('charset', 'utf-8');
      doc.head.append(meta);
      [].slice.call(styles.querySelectorAll('style')).forEach(function (s) {
        var copy = doc.createElement('style');
        copy.textContent = symbolSheet(s.textContent);
        doc.head.append(copy);
      });
      var own = doc.createElement('style');
      own.textContent = css;
      doc.head.append(own);
      var wrap = doc.createElement('div');
      wrap.className = wrapClass;
      wrap.innerHTML = body.innerHTML;
      stripActive(wrap);
      symbolText(wrap);
      defaultMargins(wrap, options.className, options);
      doc.body.append(wrap);
      return doc;
    });
  }

  window.UntrustedFrame = {
    frame: frame,
    docxDocument: docxDocument,
  };
})();
