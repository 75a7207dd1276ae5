// Downloads inside the desktop host. The web view has no download manager of its own here, so
// every click on a download link (`a[download]`) becomes three steps: fetch the file, ask the
// member where to put it with the host's save dialog, write the bytes there. The dialog opens
// only once the whole file has arrived, so a failed download never leaves a file behind.
//
// Attachment links of a conversation (`attachment-downloadable`) are not taken: they open in
// the file preview. On a plain browser page nothing is intercepted.
//
// The access token goes only to the backend: a link to another origin is fetched as a plain
// request, without it. The suggested file name is reduced to a bare name, so that a link cannot
// aim the save dialog at another folder.

import { fetchWithAuth, getApiUrl } from './os-core.js';
import { baseName, fsWriteFile } from './host-fs.js';

const TAG = '[host-download]';
const DEFAULT_NAME = 'download';

// The `download` attribute's name, else the last segment of the link, else "download".
function fileNameOf(anchor) {
  const href = anchor.getAttribute('href') || '';
  return baseName(anchor.getAttribute('download') || '') || baseName(href.split('/').pop()) || DEFAULT_NAME;
}

// Links that are not absolute are paths of the backend.
function urlOf(anchor) {
  const href = anchor.getAttribute('href') || '';
  return href.startsWith('http') ? href : getApiUrl() + href;
}

function originOf(url) {
  const u = new URL(url, window.location.href);
  return `${u.protocol}//${u.host}`;
}

function fetchFile(url) {
  if (originOf(url) === originOf(getApiUrl())) return fetchWithAuth(url);
  return fetch(url, { credentials: 'omit' });
}

function messageOf(err) {
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The URL is not logged: file links may carry the access token in their query.
function reportFailure(fileName, err) {
  console.error(`${TAG} download of ${fileName} failed:`, err);
  window.alert('下载失败：' + messageOf(err));
}

// Never throws: every failure ends in one alert. Whatever name the caller hands in, the save
// dialog only ever suggests a bare file name.
async function hostDownload(url, name) {
  const fileName = baseName(name) || DEFAULT_NAME;
  try {
    const res = await fetchFile(url);
    if (!res.ok) throw new Error(`下载失败: ${res.status}`);
    const bytes = new Uint8Array(await res.arrayBuffer());
    const target = await window.__HOST__.dialog.save({ defaultPath: fileName });
    if (target === null || target === undefined) return;
    await fsWriteFile(target, bytes);
  } catch (err) {
    reportFailure(fileName, err);
  }
}

// Capture phase on the document: runs before any handler of the page, which then never sees
// the click.
function onDocumentClick(event) {
  const target = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
  const anchor = target ? target.closest('a[download]') : null;
  if (!anchor || anchor.classList.contains('attachment-downloadable')) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  const fileName = fileNameOf(anchor);
  let url;
  try {
    // The backend root comes from the registry, which a click before the sign-in lacks.
    url = urlOf(anchor);
  } catch (err) {
    reportFailure(fileName, err);
    return;
  }
  hostDownload(url, fileName);
}

if (typeof window !== 'undefined' && window.__HOST__) document.addEventListener('click', onDocumentClick, true);

export { hostDownload };
