// Clicks on conversation attachments. The renderer never puts the access token into a stored
// link (it would expire), so a plain click would either fail with "unauthorized" or, worse,
// navigate the whole page away from the app. One document-level handler takes these clicks
// over: it fetches the file with the current token and hands it to the member.
//
// Inside the desktop host the file goes through the host's save dialog (the engine has no
// download manager of its own); in a browser page through a temporary download link.

import { getApiUrl, getAuth } from './os-core.js';
import { isDesktopHost } from './platform.js';

const TAG = '[link-proxy]';

// Agent answers show images and files as `attachment-image-preview` and
// `attachment-downloadable` links; member chats wrap their thumbnails in a plain link inside
// `.im-attachment`.
const ATTACHMENT_LINK = 'a.attachment-downloadable, a.attachment-image-preview, .im-attachment a[href]';

let installed = false;

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function attachmentName(anchor, href) {
  const attr = anchor.getAttribute('download') || anchor.getAttribute('data-filename');
  // A name with separators is reduced to its last segment where it is saved: by the host's
  // download path, or by the browser for a download link.
  return (attr && safeDecode(attr)) || safeDecode(href.split('?')[0].split('/').pop() || '') || 'file';
}

async function fetchAttachment(url) {
  const token = getAuth()?.getToken?.();
  // A direct request: a stale token is not refreshed for a click.
  const res = await fetch(url, { headers: token ? { Authorization: 'Bearer ' + token } : {} });
  if (!res.ok) throw new Error(`下载失败: ${res.status}`);
  return res.blob();
}

function saveThroughLink(blob, name) {
  const objectUrl = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = objectUrl;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(objectUrl);
}

async function openAttachment(url, name) {
  if (isDesktopHost) {
    // The host's download path fetches with the token (only for the backend), asks where to
    // save and reports its own failures.
    const { hostDownload } = await import('./host-download.js');
    await hostDownload(url, name);
    return;
  }
  try {
    saveThroughLink(await fetchAttachment(url), name);
  } catch (err) {
    console.error(`${TAG} ${name}:`, err);
    window.alert('下载失败：' + (err && err.message ? err.message : String(err)));
  }
}

function onDocumentClick(event) {
  const target = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
  const anchor = target ? target.closest(ATTACHMENT_LINK) : null;
  if (!anchor) return;
  event.preventDefault();
  const href = anchor.getAttribute('href');
  if (!href) return;
  const name = attachmentName(anchor, href);
  let url;
  try {
    url = href.startsWith('/') ? getApiUrl() + href : href;
  } catch (err) {
    console.error(`${TAG} ${name}:`, err);
    return;
  }
  openAttachment(url, name);
}

// Once per page.
function setupFilePreviewProxy() {
  if (installed) return;
  installed = true;
  document.addEventListener('click', onDocumentClick);
}

export { setupFilePreviewProxy };
