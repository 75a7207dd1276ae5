// The release notes: built in, newest first. After an update the member sees, once, the
// entries added since the version they acknowledged last; the account window shows all of
// them on request. Closing the dialog acknowledges the newest version.

import { el } from './ui-kit/dom.js';
import * as overlayStack from './ui-kit/overlay-stack.js';

const SEEN_KEY = 'orvel_changelog_seen';
const CLOSE_MS = 200;

const CHANGELOG = [
  {
    version: '0.0.55',
    date: '2026-06-22',
    items: [
      '会话列表支持右键删除会话',
      '新建会话可以一次选择多位成员创建群聊',
      '好友标签页显示新的好友请求和最近添加的好友',
      '外部成员需要先通过好友验证才能私聊',
      '插件应用可以直接发起私聊',
      '分享卡片可以一键导入到对应的应用',
      '计划面板只在有待办事项时出现',
      '交接窗口显示每项任务的交付方式',
      '日程提醒支持推迟 5 分钟或 10 分钟',
      '修复切换会话时偶尔显示上一个会话的问题',
    ],
  },
  {
    version: '0.0.54',
    date: '2026-06-19',
    items: [
      '工作区文件支持拖拽移动',
      '文件预览支持 XLSX 表格',
      '同步文件夹的改动会在发送消息前上传',
      '会话详情面板显示绑定的渠道',
      '上下文用量圆环在每条回复后更新',
      '长回复的步骤默认折叠',
      '代码块支持一键复制',
      '登录状态过期时自动刷新',
      '网络断开后自动重连并补齐消息',
      '修复部分图片缩略图无法显示的问题',
    ],
  },
  {
    version: '0.0.53',
    date: '2026-06-18',
    items: ['新增函数面板显示模式', '窗口布局按成员保存', '壁纸可以在外观设置中更换', 'Dock 支持未读角标', '手机宽度下使用底部标签栏', '修复窗口最大化后无法还原的问题'],
  },
  {
    version: '0.0.52',
    date: '2026-06-16',
    items: ['应用中心支持按分类浏览', '管理员可以开关市场插件', 'MCP 服务器可以单独配置凭据', '技能列表显示启用状态', '插件窗口记住上次的大小', '插件可以向会话分享内容', '修复插件窗口关闭后仍占用内存的问题'],
  },
  {
    version: '0.0.51',
    date: '2026-06-14',
    items: ['消息支持引用回复', '群聊中可以 @ 成员', '对方正在输入时显示提示', '撤回的消息显示为已撤回', '回复建议显示在输入框上方', '附件上传显示进度', '修复表情在部分字体下显示为方块的问题'],
  },
  {
    version: '0.0.50',
    date: '2026-06-12',
    items: ['全新的会话列表，按今天、昨天、本周和更早分组', '会话列表支持分页加载', '未读会话显示红点', '运行中的会话显示状态点', '管理员可以看到会话的所有者', '超级管理员可以按反馈筛选会话', '侧栏宽度可以拖动调整', '修复会话标题过长时换行的问题'],
  },
  {
    version: '0.0.49',
    date: '2026-06-02',
    items: ['Orvel 提问时在输入框位置显示问题卡片', '问题支持多选和自定义答案', '问题卡片在手机上自动收窄', '回答后 Orvel 继续执行', '修复问题卡片偶尔重复出现的问题'],
  },
  {
    version: '0.0.45',
    date: '2026-05-30',
    items: ['设置窗口新增通知设置', '提示音可以选择音色和音量', '桌面通知可以单独关闭', '修复通知设置保存后未生效的问题'],
  },
  {
    version: '0.0.44',
    date: '2026-05-28',
    items: ['邮件窗口支持阅读和回复', '可以添加自己的邮箱账户', '管理员可以配置团队邮箱', '邮件附件可以保存到工作区', '修复邮件列表刷新缓慢的问题'],
  },
  {
    version: '0.0.39',
    date: '2026-05-22',
    items: ['本地 MCP 服务器随桌面端启动', 'MCP 状态显示在连接指示灯中', '断开连接时自动停止本地服务', '支持文件系统类 MCP 服务器', '修复 MCP 输出中文乱码的问题'],
  },
  {
    version: '0.0.38',
    date: '2026-05-21',
    items: ['新增工作区文件浏览器', '支持新建文件夹和重命名', '支持上传和下载文件', '支持搜索工作区文件', 'Markdown 文件可以直接预览', 'PDF 文件可以逐页预览', '图片文件支持缩放查看', '修复大文件下载中断的问题'],
  },
  {
    version: '0.0.37',
    date: '2026-05-19',
    items: ['本地文件夹与工作区双向同步', '同步冲突时保留两个版本', '同步状态显示在文件浏览器中', '可以在设置中更换同步文件夹', '修复同步时偶尔重复上传的问题'],
  },
  {
    version: '0.0.36',
    date: '2026-05-18',
    items: ['支持在 Word 中使用 Orvel 插件', '会话详情面板提供配对码', '配对码一分钟内有效', '修复 Word 插件连接后状态未更新的问题'],
  },
  {
    version: '0.0.35',
    date: '2026-05-18',
    items: ['账户窗口显示余额和用量', '可以在账户窗口修改密码', '记住登录状态，下次自动登录', '修复退出登录后仍显示旧数据的问题'],
  },
  {
    version: '0.0.34',
    date: '2026-05-17',
    items: ['应用启动速度提升', '修复启动时偶尔白屏的问题'],
  },
  {
    version: '0.0.33',
    date: '2026-05-17',
    items: ['新增自动更新', '有新版本时显示更新提示', '更新包经过签名校验', '更新后自动重启', '修复更新下载进度不准确的问题'],
  },
  {
    version: '0.0.32',
    date: '2026-05-17',
    items: ['回复支持表格和代码高亮', '工具调用显示为可展开的步骤', '思考过程可以展开查看', '修复长代码块横向滚动的问题'],
  },
  {
    version: '0.0.31',
    date: '2026-05-15',
    items: ['支持发送图片和文件', '图片消息显示缩略图', '修复粘贴图片失败的问题'],
  },
  {
    version: '0.0.29',
    date: '2025-05-14',
    items: ['会话可以停止正在执行的任务', '发送失败的消息可以重试', '修复切换会话后输入内容丢失的问题'],
  },
  {
    version: '0.0.28',
    date: '2025-05-14',
    items: ['修复登录页在小窗口下显示不全的问题'],
  },
  {
    version: '0.0.27',
    date: '2025-05-12',
    items: ['支持与团队成员私聊', '修复消息时间显示错误的问题'],
  },
  {
    version: '0.0.26',
    date: '2025-05-10',
    items: ['Orvel 桌面端首个测试版本', '支持与 Orvel 对话', '支持多个会话'],
  },
];

function readSeen() {
  try {
    return localStorage.getItem(SEEN_KEY);
  } catch {
    return null;
  }
}

function writeSeen(version) {
  try {
    localStorage.setItem(SEEN_KEY, version);
  } catch {
    // nothing can be stored: the notes show again at the next sign-in
  }
}

// The entries newer than the acknowledged version; all of them when it is unknown.
function unseenEntries(seen = readSeen()) {
  if (!seen) return CHANGELOG;
  const i = CHANGELOG.findIndex((e) => e.version === seen);
  return i < 0 ? CHANGELOG : CHANGELOG.slice(0, i);
}

function buildDialog(entries) {
  const overlay = el('div', 'changelog-overlay');
  const modal = el('div', 'changelog-modal');
  const header = el('div', 'changelog-header');
  header.append(el('i', 'ri-megaphone-line'), el('span', '', '更新日志'));
  const body = el('div', 'changelog-body');
  for (const entry of entries) {
    const box = el('div', 'changelog-entry');
    const meta = el('div', 'changelog-meta');
    meta.append(el('span', 'changelog-version', `v${entry.version}`), el('span', 'changelog-date', entry.date));
    const list = el('ul', 'changelog-list');
    for (const text of entry.items) list.appendChild(el('li', '', text));
    box.append(meta, list);
    body.appendChild(box);
  }
  const footer = el('div', 'changelog-footer');
  const btn = el('button', 'ui-btn ui-btn--primary ui-btn--sm changelog-btn', '知道了');
  btn.type = 'button';
  footer.appendChild(btn);
  modal.append(header, body, footer);
  overlay.appendChild(modal);

  let closing = false;
  // Escape closes the notes as the button does, through the stack that orders every layer.
  const layer = { type: 'modal', escapable: true, dispose: () => close() };
  overlayStack.push(layer);
  overlay.__layer = layer;
  const close = () => {
    if (closing) return;
    closing = true;
    overlayStack.pop(layer);
    overlay.classList.add('changelog-closing');
    setTimeout(() => {
      overlay.remove();
      // Acknowledged only once the dialog has gone.
      writeSeen(CHANGELOG[0].version);
    }, CLOSE_MS);
  };
  btn.addEventListener('click', close);
  overlay.addEventListener('click', (e) => {
    if (e.target === overlay) close();
  });
  return overlay;
}

function show(entries) {
  if (!entries.length) return null;
  // One dialog at a time: a second showing (the automatic one and the button, or two clicks)
  // would stack a copy over it.
  const open = document.querySelector('.changelog-overlay:not(.changelog-closing)');
  if (open) return open;
  const overlay = buildDialog(entries);
  document.body.appendChild(overlay);
  requestAnimationFrame(() => overlay.classList.add('changelog-visible'));
  return overlay;
}

function checkAndShowChangelog() {
  return show(unseenEntries());
}

function showChangelog() {
  return show(CHANGELOG);
}

// Logout: the dialog belongs to the member who saw it.
function closeChangelog() {
  for (const o of document.querySelectorAll('.changelog-overlay')) {
    if (o.__layer) overlayStack.pop(o.__layer);
    o.remove();
  }
}

export { CHANGELOG, checkAndShowChangelog, showChangelog, unseenEntries, closeChangelog };
