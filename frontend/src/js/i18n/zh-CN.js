// Simplified Chinese texts of the UI kit's own `ui.` keys: the page's language.

const zhCN = {
  'ui.save': '保存',
  'ui.saving': '保存中...',
  'ui.saved': '已保存',
  'ui.cancel': '取消',
  'ui.confirm': '确定',
  'ui.delete': '删除',
  'ui.retry': '重试',
  'ui.close': '关闭',
  'ui.back': '返回',
  'ui.empty.default': '暂无数据',
  'ui.error.default': '出错了',
  'ui.loading': '加载中...',
};

export { zhCN };
