// The in-page notification panel: one message at a time over the whole
// window, with a close and a copy button. While it is up the title strip
// starts no window drag.
'use strict';

var g_view = (function () {
  var lastFocus = null;

  function el(id) { return document.getElementById(id); }

  return {
    isPanelShown: function () {
      var panel = el('panel');
      return !!panel && !panel.hidden;
    },

    // Shows `text` with its `code` and `advice`; focus moves to the panel.
    showPanel: function (text, code, advice) {
      var panel = el('panel');
      if (!panel) return;
      el('panel-text').textContent = text;
      el('error-code').textContent = code;
      el('panel-advice').textContent = advice;
      if (panel.hidden) lastFocus = document.activeElement;
      panel.hidden = false;
      el('panel-close').focus();
    },

    hidePanel: function () {
      var panel = el('panel');
      if (!panel || panel.hidden) return;
      panel.hidden = true;
      if (lastFocus && document.contains(lastFocus)) lastFocus.focus();
      lastFocus = null;
    },

    // The panel's text as one block, for the clipboard.
    panelText: function () {
      return [el('panel-title').textContent, el('panel-text').textContent,
              document.querySelector('#panel .panel-code').textContent, el('panel-advice').textContent].join('\n');
    }
  };
})();
