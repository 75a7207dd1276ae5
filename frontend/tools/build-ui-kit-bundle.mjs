#!/usr/bin/env node
// Joins the UI kit's style sheets into css/ui-kit.bundle.css, with a source map beside it.
//
// The entry css/ui-kit/index.css holds the layer order statement and one
// `@import url("...") layer(<name>);` per sheet. The bundle is that statement followed by
// each imported sheet's text, unchanged, wrapped in `@layer <name> { ... }`, in import
// order. The page links the bundle only: one request, and no @import chain to wait for.
//
// Usage: node frontend/tools/build-ui-kit-bundle.mjs [frontend/src]

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const LAYER_STATEMENT = /^@layer\s+[\w-]+(\s*,\s*[\w-]+)*\s*;/m;
const IMPORT = /@import\s+url\(\s*(["']?)([^"')]+)\1\s*\)\s+layer\(\s*([\w-]+)\s*\)\s*;/g;

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// One base64 VLQ number of the source-map "mappings" field.
function vlq(n) {
  let v = n < 0 ? (-n << 1) | 1 : n << 1;
  let out = '';
  do {
    let digit = v & 31;
    v >>>= 5;
    if (v > 0) digit |= 32;
    out += B64[digit];
  } while (v > 0);
  return out;
}

function stripComments(css) {
  return css.replace(/\/\*[\s\S]*?\*\//g, '');
}

// Reads the entry: the layer statement and the imports in order. Throws on anything the
// bundle could not reproduce faithfully (a missing statement, an import without a layer).
function readEntry(entryPath) {
  const text = stripComments(fs.readFileSync(entryPath, 'utf8'));
  const statement = text.match(LAYER_STATEMENT);
  if (!statement) throw new Error(`${entryPath}: no @layer order statement`);
  const imports = [];
  for (const m of text.matchAll(IMPORT)) imports.push({ href: m[2], layer: m[3] });
  const allImports = (text.match(/@import\b/g) || []).length;
  if (allImports !== imports.length) {
    throw new Error(`${entryPath}: every @import must be of the form @import url("...") layer(name);`);
  }
  const declared = statement[0].replace(/^@layer\s+|;$/g, '').split(',').map((s) => s.trim());
  for (const imp of imports) {
    if (!declared.includes(imp.layer)) throw new Error(`${entryPath}: layer "${imp.layer}" of ${imp.href} is not declared`);
  }
  return { statement: statement[0], imports };
}

// Builds the bundle text and its source map. `outDir` is where both files go; source
// paths in the map are relative to it.
function buildBundle(srcRoot) {
  const entryPath = path.join(srcRoot, 'css/ui-kit/index.css');
  const outDir = path.join(srcRoot, 'css');
  const { statement, imports } = readEntry(entryPath);

  const lines = [statement];
  const mappings = [''];
  const sources = [];
  const sourcesContent = [];
  let prevSource = 0;
  let prevLine = 0;

  for (const imp of imports) {
    const file = path.resolve(path.dirname(entryPath), imp.href);
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch (err) {
      throw new Error(`${entryPath}: cannot read ${imp.href}: ${err.message}`);
    }
    const srcIndex = sources.length;
    sources.push(path.relative(outDir, file).split(path.sep).join('/'));
    sourcesContent.push(text);

    lines.push(`@layer ${imp.layer} {`);
    mappings.push('');
    const body = text.endsWith('\n') ? text.slice(0, -1) : text;
    body.split('\n').forEach((line, i) => {
      lines.push(line);
      // One segment per line: output column 0 comes from column 0 of the same source line.
      mappings.push('A' + vlq(srcIndex - prevSource) + vlq(i - prevLine) + 'A');
      prevSource = srcIndex;
      prevLine = i;
    });
    lines.push('}');
    mappings.push('');
  }

  lines.push('/*# sourceMappingURL=ui-kit.bundle.css.map */');
  mappings.push('');
  const map = {
    version: 3,
    file: 'ui-kit.bundle.css',
    sources,
    sourcesContent,
    names: [],
    mappings: mappings.join(';'),
  };
  return { css: lines.join('\n') + '\n', map: JSON.stringify(map) + '\n', outDir };
}

// Writes a file only when its content changed, so repeated builds leave timestamps alone.
function writeIfChanged(file, content) {
  try {
    if (fs.readFileSync(file, 'utf8') === content) return;
  } catch {
    // missing: write it
  }
  fs.writeFileSync(file, content);
}

function main() {
  const srcRoot = path.resolve(process.argv[2] || path.join(here, '../src'));
  const { css, map, outDir } = buildBundle(srcRoot);
  writeIfChanged(path.join(outDir, 'ui-kit.bundle.css'), css);
  writeIfChanged(path.join(outDir, 'ui-kit.bundle.css.map'), map);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main();
  } catch (err) {
    process.stderr.write(`build-ui-kit-bundle: ${err.message}\n`);
    process.exit(1);
  }
}

export { buildBundle, readEntry };
