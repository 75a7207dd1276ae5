// The one table of built-in apps. The function-panel navibar and the phone icon grid present
// these entries; the window elements themselves are static in index.html.
//
// role 'admin': shown only to administrators and the super-administrator.
// multiView: the window holds several views, so the phone shell shows it whole instead of
// moving a single pane into its bottom sheet.

const BUILTIN_APPS = Object.freeze(
  [
    { key: 'workspace', winId: 'win-workspace', label: '工作区', iconClass: 'ic-workspace', icon: 'ri-layout-column-line' },
    { key: 'mail', winId: 'win-mail', label: '邮件', iconClass: 'ic-mail', icon: 'ri-mail-line' },
    { key: 'handover', winId: 'win-handover', label: '交接', iconClass: 'ic-handover', icon: 'ri-hand-coin-line' },
    { key: 'setup', winId: 'win-setup', label: '设置', iconClass: 'ic-setup', icon: 'ri-settings-3-line' },
    { key: 'user', winId: 'win-user', label: '账户', iconClass: 'ic-user', icon: 'ri-user-3-line' },
    { key: 'appstore', winId: 'win-appstore', label: '应用中心', iconClass: 'ic-appstore', icon: 'ri-store-3-fill', multiView: true },
    {
      key: 'admin',
      winId: 'win-user-mgmt',
      label: '用户管理',
      iconClass: 'ic-user-mgmt',
      icon: 'ri-shield-user-line',
      role: 'admin',
      multiView: true,
    },
  ].map((app) => Object.freeze(app)),
);

const BUILTIN_BY_WINID = new Map(BUILTIN_APPS.map((app) => [app.winId, app]));
const BUILTIN_BY_KEY = new Map(BUILTIN_APPS.map((app) => [app.key, app]));

export { BUILTIN_APPS, BUILTIN_BY_WINID, BUILTIN_BY_KEY };
