// Demo data of the app center and the administration windows: the catalogue, skills, MCP
// servers, tools and agents, and what each seeded tenant and member holds of them. Every reset
// starts from a deep copy of this. Hostile names live only in the test fixtures.

const TENANT_BASE = '/data/tenants';

const CATALOGUE = [
  { type: 'plugin', name: 'todo', displayName: '待办清单', description: '待办事项，可从工作区导入并分享到会话', iconUrl: '/plugin/todo/icon.png', version: '0.3.1', author: 'Orvel 团队' },
  { type: 'plugin', name: 'translator', displayName: '翻译助手', description: '在会话中翻译文本，支持术语表', version: '1.4.0', author: 'Orvel 团队' },
  { type: 'plugin', name: 'crm', displayName: '客户管理', description: '客户、商机与跟进记录', version: '2.1.0', author: '北辰软件' },
  { type: 'skill', name: 'weekly-report', displayName: '周报助手', description: '按模板整理一周的工作', version: '1.0.0', author: 'Orvel 团队' },
  { type: 'skill', name: 'contract-review', displayName: '合同审阅', description: '标出合同里的风险条款', version: '0.9.0', author: '法务组' },
  { type: 'mcp', name: 'web-search', displayName: '网页搜索', description: '搜索公开网页并摘录要点', version: '1.1.0', author: 'Orvel 团队' },
  { type: 'mcp', name: 'github', displayName: 'GitHub', description: '读取仓库、议题与合并请求', version: '0.5.0', author: '社区' },
];

// Plug-ins the super-administrator can install from the add-on folder; `record` is what the
// installed list then holds.
const AVAILABLE = [
  {
    path: 'add-on/crm',
    displayName: '客户管理',
    version: '2.1.0',
    description: '客户、商机与跟进记录',
    icon: '📇',
    record: { name: 'crm', displayName: '客户管理', builtin: false, enabled: true, description: '客户、商机与跟进记录', version: '2.1.0', mcpToolCount: 1, manifest: { name: 'crm', displayName: '客户管理', icon: '📇', version: '2.1.0' } },
  },
  {
    path: 'add-on/translator',
    displayName: '翻译助手',
    version: '1.5.0',
    description: '在会话中翻译文本，支持术语表',
    icon: '🌐',
    record: { name: 'translator', displayName: '翻译助手', builtin: false, enabled: true, description: '在会话中翻译文本，支持术语表', version: '1.5.0', mcpToolCount: 2, manifest: { name: 'translator', displayName: '翻译助手', icon: '🌐', version: '1.5.0' } },
  },
  {
    path: 'add-on/todo',
    displayName: '待办清单',
    version: '0.3.1',
    description: '待办事项',
    icon: '✅',
    record: { name: 'todo', displayName: '待办清单', builtin: false, enabled: true, description: '待办事项', version: '0.3.1', mcpToolCount: 0 },
  },
];

const tree = (...files) => files;
const SKILLS = [
  { name: 'writing-basics', description: '系统内置的写作规范', scope: 'system', files: tree({ name: 'SKILL.md', type: 'file' }) },
  {
    name: 'weekly-report',
    description: '按模板整理一周的工作',
    scope: 'tenant',
    tenantID: 't-alpha',
    files: tree(
      { name: 'SKILL.md', type: 'file' },
      { name: 'templates', type: 'dir', children: [{ name: 'report.html', type: 'file' }, { name: 'style.css', type: 'file' }, { name: 'logo.png', type: 'file' }] },
      { name: 'scripts', type: 'dir', children: [{ name: 'collect.py', type: 'file' }, { name: 'format.ts', type: 'file' }, { name: 'fields.json', type: 'file' }] },
      { name: 'NOTES.txt', type: 'file' },
    ),
  },
  { name: 'my-style', description: '我的回复风格', scope: 'user', userId: 'u-alice', files: tree({ name: 'SKILL.md', type: 'file' }) },
  { name: 'beta-onboarding', description: '新成员入职指引', scope: 'tenant', tenantID: 't-beta', files: tree({ name: 'SKILL.md', type: 'file' }) },
];

const MCP_SERVERS = [
  { name: 'web-search', displayName: '网页搜索', description: '搜索公开网页并摘录要点', source: 'tenant', fields: [{ key: 'API_KEY', label: 'API Key' }, { key: 'REGION', label: '区域' }] },
  { name: 'github', displayName: 'GitHub', description: '读取仓库、议题与合并请求', source: 'tenant', fields: [{ key: 'GITHUB_TOKEN', label: '访问令牌' }] },
  { name: 'translator', displayName: '翻译助手', description: '翻译助手的工具', source: 'plugin', plugin: 'translator', fields: [] },
];

const TOOLS = [
  { id: 'bash', displayName: '终端', category: '系统' },
  { id: 'read', displayName: '读取文件', category: '文件' },
  { id: 'write', displayName: '写入文件', category: '文件' },
  { id: 'web_fetch', displayName: '网页抓取', category: '网络' },
  { id: 'send_mail', displayName: '发送邮件', category: '通讯' },
  { id: 'python' },
];

const AGENTS = [
  { name: 'general', native: true, description: '通用助手', mode: 'primary', prompt: '你是 Orvel 的通用助手。', model: '', skills: [], permission: [] },
  {
    name: 'researcher',
    native: true,
    description: '资料检索与摘要',
    mode: 'subagent',
    prompt: '检索资料并给出带出处的摘要。',
    model: '',
    skills: ['writing-basics'],
    permission: [{ tool: 'web_fetch', action: 'allow' }],
  },
  { name: 'writer', native: false, description: '长文写作', mode: 'subagent' },
  { name: 'analyst', native: false, description: '表格与数据分析', mode: 'all' },
];

const TENANTS = {
  't-alpha': {
    balance: 1280.5,
    full_name: 'Alpha 创意工作室有限公司',
    short_name: 'Alpha 工作室',
    stock_code: null,
    scope: {
      'fs.root': `${TENANT_BASE}/t-alpha`,
      'outbound.allowedTargets': ['*@alpha.example', '*@partner.example'],
      'plugin.todo': '*',
      'plugin.translator': { models: ['fast', 'exact'], quota: 100 },
      'mcp.web-search': '*',
      'quota.daily': 200,
      region: 'cn-east',
    },
    permission: [
      { tool: 'bash', action: 'allow' },
      { tool: 'read', action: 'allow' },
      { tool: 'write', action: 'allow' },
      { tool: 'web_fetch', action: 'allow' },
      { tool: 'send_mail', action: 'deny' },
    ],
    agents: null,
    grants: [
      { type: 'plugin', name: 'todo' },
      { type: 'plugin', name: 'translator' },
      { type: 'plugin', name: 'crm' },
      { type: 'skill', name: 'weekly-report' },
      { type: 'skill', name: 'contract-review' },
      { type: 'mcp', name: 'web-search' },
      { type: 'mcp', name: 'github' },
    ],
    enabled: ['plugin:todo', 'plugin:translator', 'skill:weekly-report', 'mcp:web-search'],
  },
  't-beta': {
    balance: 64,
    full_name: null,
    short_name: null,
    stock_code: null,
    scope: { 'fs.root': `${TENANT_BASE}/t-beta` },
    permission: [],
    agents: ['researcher'],
    grants: [{ type: 'plugin', name: 'todo' }, { type: 'skill', name: 'weekly-report' }],
    enabled: ['plugin:todo'],
  },
};

const PROFILES = {
  'u-alice': {
    scope: {
      'fs.root': `${TENANT_BASE}/t-alpha/alice`,
      'outbound.allowedTargets': ['alice@alpha.example'],
      notify: { email: true, digest: 'daily' },
      'plugin.todo': '*',
      team: '设计组',
    },
    marketplace: { plugins: ['todo'], mcps: ['web-search'], skills: ['weekly-report'] },
    agents: ['researcher'],
    permission: [
      { tool: 'bash', action: 'allow' },
      { tool: 'bash', action: 'allow' },
      { tool: 'send_mail', action: 'deny' },
      { tool: 'read', action: 'allow' },
    ],
  },
  'u-bob': {
    scope: {},
    marketplace: { plugins: ['todo', 'translator'], mcps: [], skills: [] },
    agents: ['researcher', 'writer'],
    permission: [{ tool: 'read', action: 'allow' }],
  },
};

const BINDINGS = [
  { tenantID: 't-alpha', userId: 'u-alice', channel: 'email', externalID: 'alice@alpha.example' },
  { tenantID: 't-alpha', userId: 'u-bob', channel: 'wecom', externalID: 'bob.w' },
];

const MAIL = {
  'u-alice': { label: '工作邮箱', address: 'alice@alpha.example', user: 'alice', pass: 'mail-secret-alice', enabled: true, imap: { host: 'imap.alpha.example', port: 993 }, smtp: { host: 'smtp.alpha.example', port: 465 } },
};

const CONTACTS = {
  'u-alice': { display_name: 'Alice 王', phone: '138-0000-0001', email: 'alice@alpha.example', company: 'Alpha 工作室', title: '设计师' },
};

const ORGANIZATIONS = [
  {
    id: 'org-design',
    tenantID: 't-alpha',
    name: '设计部',
    description: '视觉与交互设计',
    members: [
      { member_id: 'u-alice', contact_id: 'c-alice', name: 'Alice 王', role: '设计师' },
      { contact_id: 'c-ext-1', name: '外部顾问 陈', role: '顾问' },
    ],
  },
  { id: 'org-ops', tenantID: 't-alpha', name: '运营部', description: null, members: [] },
  { id: 'org-beta-lab', tenantID: 't-beta', name: '实验室', description: '', members: [{ member_id: 'u-carol', contact_id: 'c-carol', name: 'Carol', role: null }] },
];

export { TENANT_BASE, CATALOGUE, AVAILABLE, SKILLS, MCP_SERVERS, TOOLS, AGENTS, TENANTS, PROFILES, BINDINGS, MAIL, CONTACTS, ORGANIZATIONS };
