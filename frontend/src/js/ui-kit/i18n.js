// The kit's text dictionary. The `ui.` namespace belongs to the kit; business modules add
// their texts under their own prefix (for example `appstore.install`) and can never replace
// a kit text.

import { zhCN } from '../i18n/zh-CN.js';

const dict = new Map(Object.entries(zhCN));

function i18n(key, fallback) {
  if (dict.has(key)) return dict.get(key);
  return fallback !== undefined ? fallback : key;
}

function setDict(entries) {
  const keys = Object.keys(entries || {});
  const reserved = keys.find((k) => k.startsWith('ui.'));
  if (reserved !== undefined) {
    throw new Error(`setDict 拒绝覆盖 ui-kit 命名空间 key "${reserved}"。业务文案请用业务前缀（如 'appstore.install'）。`);
  }
  for (const k of keys) dict.set(k, entries[k]);
}

export { i18n, setDict };
