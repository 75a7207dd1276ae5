// The page side of the self-update, loaded only inside the desktop host: one check 3 s after
// this module loads, and, when the host offers a newer version, a banner in the top-right
// corner that downloads and installs it with a progress bar and then offers a restart.
//
// Everything the banner shows from the release (its version, its notes) and every error text
// goes in as text, never as markup. While a download runs the banner cannot be closed, so the
// restart it ends with cannot be lost, and a second click starts nothing.

import { hostInternals, desktopHost } from './platform.js';
import { el } from './ui-kit/dom.js';

const CHECK_DELAY_MS = 3000;
const REMOVE_AFTER_HIDE_MS = 300;

// The kit's buttons set their own display, which the hidden attribute alone does not beat.
function hide(node) {
  node.hidden = true;
  node.style.display = 'none';
}

function show(node, display) {
  node.hidden = false;
  node.style.display = display;
}

// "Started" and "Progress" messages arrive once per received piece, many per frame on a fast
// link: the counts are kept as they come and the bar is written at most once per animation
// frame and DRAW_GAP_MS. Each write repaints the banner, which in the program's software
// rendering cost more of the page's time than the whole download's messages.
const DRAW_GAP_MS = 200;

function progressMeter(fill, text) {
  let downloaded = 0;
  let total = 0;
  let frame = 0;
  let timer = 0;
  let drawnAt = -Infinity;
  const draw = () => {
    frame = 0;
    drawnAt = performance.now();
    const percent = total > 0 ? Math.min(100, Math.round((downloaded / total) * 100)) : 0;
    fill.style.width = percent + '%';
    text.textContent = percent + '%';
  };
  const schedule = () => {
    if (frame || timer) return;
    const wait = drawnAt + DRAW_GAP_MS - performance.now();
    if (wait <= 0) {
      frame = requestAnimationFrame(draw);
      return;
    }
    timer = setTimeout(() => {
      timer = 0;
      frame = requestAnimationFrame(draw);
    }, wait);
  };
  return {
    started(length) {
      if (length) total = length;
      schedule();
    },
    progress(bytes) {
      downloaded += bytes || 0;
      schedule();
    },
    stop() {
      if (frame) cancelAnimationFrame(frame);
      clearTimeout(timer);
      frame = 0;
      timer = 0;
    },
  };
}

function buildBanner(update) {
  const banner = el('div');
  banner.id = 'updater-banner';
  banner.appendChild(el('i', 'ri-download-cloud-line updater-icon'));

  const body = el('div', 'updater-body');
  const title = el('div', 'updater-title', '发现新版本 ');
  const version = el('b', 'updater-version', 'v' + update.version);
  title.appendChild(version);
  const notes = el('div', 'updater-notes', update.body || '');
  const progress = el('div', 'updater-progress');
  hide(progress);
  const bar = el('div', 'updater-progress-bar');
  const fill = el('div', 'updater-progress-fill');
  bar.appendChild(fill);
  const text = el('span', 'updater-progress-text', '0%');
  progress.append(bar, text);

  const actions = el('div', 'updater-actions');
  const install = el('button', 'ui-btn ui-btn--primary ui-btn--sm updater-btn-install', '立即更新');
  install.type = 'button';
  const restart = el('button', 'ui-btn ui-btn--primary ui-btn--sm updater-btn-restart', '重启应用');
  restart.type = 'button';
  hide(restart);
  actions.append(install, restart);
  body.append(title, notes, progress, actions);

  const close = el('button', 'ui-btn ui-btn--ghost ui-btn--sm updater-btn-close');
  close.type = 'button';
  close.title = '稍后提醒';
  close.appendChild(el('i', 'ri-close-line'));
  banner.append(body, close);
  return { banner, notes, progress, bar, fill, text, install, restart, close };
}

function showBanner(update) {
  const ui = buildBanner(update);
  const { banner } = ui;
  document.body.appendChild(banner);
  requestAnimationFrame(() => banner.classList.add('show'));

  let downloading = false;

  ui.close.addEventListener('click', () => {
    if (downloading) return;
    banner.classList.remove('show');
    setTimeout(() => banner.remove(), REMOVE_AFTER_HIDE_MS);
  });

  ui.restart.addEventListener('click', () => {
    hostInternals.invoke('process.restart').catch((err) => console.error('[updater] 重启失败:', err));
  });

  ui.install.addEventListener('click', async () => {
    if (downloading) return;
    downloading = true;
    ui.close.disabled = true;
    hide(ui.install);
    show(ui.bar, '');
    show(ui.progress, 'flex');
    ui.fill.style.width = '0%';
    ui.text.textContent = '0%';
    const meter = progressMeter(ui.fill, ui.text);

    const channel = new desktopHost.core.Channel();
    channel.onmessage = (message) => {
      const event = message && message.event;
      const data = (message && message.data) || {};
      if (event === 'Started') {
        meter.started(data.contentLength);
      } else if (event === 'Progress') {
        meter.progress(data.chunkLength);
      } else if (event === 'Finished') {
        // The files are not replaced yet: the restart waits until the call returns.
        meter.stop();
        hide(ui.bar);
        ui.text.textContent = '下载完成，正在安装…';
      }
    };

    try {
      await hostInternals.invoke('updater.downloadAndInstall', { rid: update.rid, onEvent: channel });
      meter.stop();
      hide(ui.progress);
      show(ui.restart, 'inline-flex');
    } catch (err) {
      meter.stop();
      console.error('[updater] 下载失败:', err);
      hide(ui.progress);
      ui.install.textContent = '重试';
      show(ui.install, 'inline-flex');
      ui.notes.textContent = '更新失败: ' + ((err && err.message) || err);
    } finally {
      downloading = false;
      ui.close.disabled = false;
    }
  });
}

async function checkForUpdate() {
  try {
    const update = await hostInternals.invoke('updater.check');
    if (!update) return;
    showBanner(update);
  } catch (err) {
    console.error('[updater] 检查更新失败:', err);
  }
}

if (hostInternals) setTimeout(checkForUpdate, CHECK_DELAY_MS);
