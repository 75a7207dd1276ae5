// The UI kit's entry module: it only re-exports. The page loads it as its last script,
// after the portal element; loading it installs the overlay stack's Escape handler.

import './overlay-stack.js';
import { createSaveButton, attachSaveButton } from './save-button.js';
import { renderUiBadge, renderUiChip, renderUiEmpty, renderUiSpinner, renderUiAvatar, renderUiButton } from './renderers.js';
import { i18n, setDict } from './i18n.js';
import { getPortal } from './portal.js';
import { esc, clear, html } from './dom.js';
import { defineComponent } from './component.js';
import { createFocusTrap } from './focus-trap.js';
import { BREAKPOINTS, matches } from './breakpoints.js';
import { attachInput } from './input.js';
import { createTabs } from './tabs.js';
import { createToggle } from './toggle.js';
import { attachTooltip } from './tooltip.js';
import { createProgress } from './progress.js';
import { createSlider } from './slider.js';
import { attachResize } from './resize.js';
import { createModal, openModal, closeModal } from './modal.js';
import { createMenu, attachContextMenu } from './menu.js';
import { openActionSheet } from './action-sheet.js';
import { createDropdown } from './dropdown.js';
import { createBanner } from './banner.js';
import { createFloating } from './floating.js';

export {
  createSaveButton,
  attachSaveButton,
  renderUiBadge,
  renderUiChip,
  renderUiEmpty,
  renderUiSpinner,
  renderUiAvatar,
  renderUiButton,
  i18n,
  setDict,
  getPortal,
  esc,
  clear,
  html,
  defineComponent,
  createFocusTrap,
  BREAKPOINTS,
  matches,
  attachInput,
  createTabs,
  createToggle,
  attachTooltip,
  createProgress,
  createSlider,
  attachResize,
  createModal,
  openModal,
  closeModal,
  createMenu,
  attachContextMenu,
  openActionSheet,
  createDropdown,
  createBanner,
  createFloating,
};
