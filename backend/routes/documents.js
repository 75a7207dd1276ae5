// Documents that plug-ins hand out by id, as the service's document store answers them:
//
//   GET|HEAD /api/documents/<id>/file, /plugin/<name>/api/documents/<id>/file
//            -> the file (200), 403 for a document of another tenant, 404 for an unknown id
//
// Registered ahead of the plug-ins' own routes, which take everything else under
// /plugin/<name>/api/.

import path from 'node:path';
import fsp from 'node:fs/promises';
import { fixtureDir } from '../seed/workspace-fixtures.js';
import { sendFile, TYPES } from './workspace.js';

const XLSX_TYPE = TYPES['.xlsx'];

function httpError(status, message) {
  return Object.assign(new Error(message), { status });
}

// --- documents of plug-ins --------------------------------------------------------------------

// A tenant's documents, as plug-ins hand them out by id. The word-processing one has no
// content type, only its name, as some document stores answer.
function documents() {
  const dir = path.join(fixtureDir(), 'mine');
  return new Map([
    ['doc-report', { tenantID: 't-alpha', filename: '季度报告.docx', file: path.join(dir, 'docs/report.docx'), type: null }],
    ['doc-sheet', { tenantID: 't-alpha', filename: '销售.xlsx', file: path.join(dir, 'data/sales.xlsx'), type: XLSX_TYPE }],
    ['doc-manual', { tenantID: 't-alpha', filename: 'manual.pdf', file: path.join(dir, 'docs/manual.pdf'), type: 'application/pdf' }],
    ['doc-beta', { tenantID: 't-beta', filename: 'beta.pdf', file: path.join(dir, 'docs/manual.pdf'), type: 'application/pdf' }],
  ]);
}

async function document(ctx, who, req, res, id) {
  const doc = documents().get(id);
  if (!doc) throw httpError(404, 'document not found');
  if (doc.tenantID !== who.user.tenantID) throw httpError(403, 'forbidden');
  const s = await fsp.stat(doc.file);
  const disposition = `inline; filename="${doc.filename.replace(/[^\x20-\x7e]/g, '_')}"; filename*=UTF-8''${encodeURIComponent(doc.filename)}`;
  await sendFile(req, res, doc.file, doc.filename, s.size, { type: doc.type || '', disposition });
}

function register(router, ctx) {
  for (const pattern of ['/api/documents/:id/file', '/plugin/:name/api/documents/:id/file']) {
    const route = async (req, res, { url, params }) => {
      // The workspace module's dropped routes cover these as well.
      if (ctx.state.workspace?.drops.has(url.pathname)) {
        req.socket.destroy();
        return;
      }
      const who = ctx.auth.requireUser(req, res, url, { allowQuery: true });
      if (!who) return;
      await document(ctx, who, req, res, params.id);
    };
    router.get(pattern, route);
    router.add('HEAD', pattern, route);
  }
}

export { register };
