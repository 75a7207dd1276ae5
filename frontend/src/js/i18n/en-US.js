// English texts of the UI kit's own `ui.` keys, kept key for key in step with zh-CN.js.

const enUS = {
  'ui.save': 'Save',
  'ui.saving': 'Saving...',
  'ui.saved': 'Saved',
  'ui.cancel': 'Cancel',
  'ui.confirm': 'OK',
  'ui.delete': 'Delete',
  'ui.retry': 'Retry',
  'ui.close': 'Close',
  'ui.back': 'Back',
  'ui.empty.default': 'No data',
  'ui.error.default': 'Something went wrong',
  'ui.loading': 'Loading...',
};

export { enUS };
