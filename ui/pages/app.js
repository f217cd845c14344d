// Stand-in page: enough of the interface to exercise the host.
'use strict';

var vtStartVisible = window.external.my_isVisible();
var vtReceived = [];
var vtCloseCalls = 0;

function api_CMDLineCallback(text) { vtReceived.push(text); }
function api_onCloseCallback() { vtCloseCalls++; window.external.my_hideWindow(); }
function my_errorShow(code) { document.getElementById('error-code').textContent = code; }

function vtText(id, text) { document.getElementById(id).textContent = text; }

document.addEventListener('DOMContentLoaded', function () {
  var ext = window.external;
  vtText('api-version', 'test page');
  vtText('cmdline', JSON.stringify('' + ext.my_getCMDLine));
  ext.my_WindowBorderRemove();
  ext.my_resize(806, 517);
  if (ext.my_getCMDLine != 'is_autoruned') ext.my_showWindow();
  vtText('visible', ext.my_isVisible());
  vtText('status', 'Protection is on');
  var code = '';
  try { code = ext.getErrorCode(); } catch (e) { code = ''; }
  if (code) my_errorShow(code);
});
