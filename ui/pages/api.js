// The page logic: the start sequence, the five screens and their controls,
// the settings kept in the registry, the vendor server's rule and program
// checks, and the functions native code calls (api_*, my_errorShow).
//
// Everything here reaches native code through window.external only. Text
// from the vendor server is parsed as data and shown as text, never run.
'use strict';

var kRoot = 'CURRENT_USER';
var kSettingsKey = 'SOFTWARE\\Veltrisko';
var kRunKey = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run';
var kRunValue = 'Veltrisko';
var kAutorunArgument = 'is_autoruned';
var kWindowWidth = 806;
var kWindowHeight = 517;
var kRefreshMs = 60000;
var kTrayDelayMs = 1000;
var kUploadDelayMs = 100;
var kNoteMs = 5000;
var kMailPath = '/support/mail';
var kSuspectPath = '/suspect';
var kRulesVersionPath = '/rules/ver';
var kProgramVersionPath = '/app_update/version.txt';
// Rule files: where the vendor server keeps them, and their names in the
// program's folder.
var kRuleFiles = [
  {path: '/rules/url_block/aes', file: 'urlbase_b.dat.enc'},
  {path: '/rules/url_allow/aes', file: 'urlbase_a.dat.enc'},
  {path: '/rules/html_block/aes', file: 'htmlbase_b.dat.enc'}
];
var kExceptionFiles = {'0': 'white_list_antibanner.txt', '1': 'white_list_antifish.txt'};
// Settings the filter reads count as on only when "true" (as the filter
// reads them); the page's own ones are on unless "false".
var kFilterFlags = ['showGoodAd', 'https_filter'];
var kPageFlags = ['shortcutsProtection', 'antifishIE', 'VeltriskoUpdater'];
var kDefaults = {showGoodAd: 'true', shortcutsProtection: 'true', antifishIE: 'true',
                 https_filter: 'false', VeltriskoUpdater: 'true'};
var kErrorCodes = ['001', '002', '003'];

var g = {
  lang: 'ru',
  t: null,
  screen: 0,
  tab: '0',
  minutes: 0,
  errorCode: '',
  settingsDirty: false,
  trayTimer: 0,
  noteTimer: 0,
  note: '',
  noteKind: 'note',
  folder: ''
};

// ---------------------------------------------------------------- bridge

// Calls a method of window.external; its text answer, or `fallback` ("" when
// not given) when the method answers nothing or cannot be called.
function ext(name, args, fallback) {
  var answer;
  try {
    // Reflect.apply calls the member itself; reading .apply off it would
    // run the method as a property read.
    answer = Reflect.apply(window.external[name], null, args || []);
  } catch (e) {
    answer = undefined;
  }
  if (answer === undefined || answer === null) return fallback === undefined ? '' : fallback;
  return String(answer);
}

// Reads a method of window.external as a property (no call parentheses).
function extProperty(name) {
  try {
    var value = window.external[name];
    var text = '' + value;
    return text === 'undefined' ? '' : text;
  } catch (e) {
    return '';
  }
}

function getSetting(name, fallback) {
  return ext('my_getRegistry', [kRoot, kSettingsKey, name, fallback], fallback);
}

function setSetting(name, value) {
  return ext('my_setRegistry', [kRoot, kSettingsKey, name, value]) === 'true';
}

function flagOn(name) {
  var value = getSetting(name, '');
  return kFilterFlags.indexOf(name) >= 0 ? value === 'true' : value !== 'false';
}

function toInt(text) {
  var m = /^\s*(-?\d+)\s*$/.exec(String(text));
  return m ? parseInt(m[1], 10) : null;
}

function programFolder() {
  if (!g.folder) g.folder = ext('my_getFilePath');
  return g.folder;
}

function fileExists(name) {
  return ext('my_isFileExist', [programFolder() + '/' + name]) === 'true';
}

// Whether the filter has a block base: downloaded into the program's folder,
// or shipped beside the executable (read when the folder has none).
function blockBaseInstalled() {
  if (fileExists(kRuleFiles[0].file)) return true;
  var exe = ext('my_getModuleFileName');
  var cut = exe.lastIndexOf('/');
  return cut > 0 && ext('my_isFileExist', [exe.substring(0, cut) + '/' + kRuleFiles[0].file]) === 'true';
}

function tr(key, values) {
  var text = g.t[key] !== undefined ? g.t[key] : g_translate.en[key];
  if (values) {
    Object.keys(values).forEach(function (k) { text = text.split('{' + k + '}').join(values[k]); });
  }
  return text;
}

function el(id) { return document.getElementById(id); }

// ---------------------------------------------------------------- window and tray

function showWindow() { ext('my_showWindow'); }
function hideWindow() { ext('my_hideWindow'); }
function windowVisible() { return ext('my_isVisible') === 'true'; }

function changeTrayIcon(state) { ext('api_changeTrayIcon', [state]); }

function exitProgram() {
  ext('api_deleteTrayIcon');
  ext('my_exit');
}

// ---------------------------------------------------------------- protection

function protectionOn() {
  return getSetting('antibanner', '') !== 'false' && getSetting('antifish', '') !== 'false';
}

function setProtection(on) {
  var value = on ? 'true' : 'false';
  setSetting('antibanner', value);
  setSetting('antifish', value);
  updateProtectionView();
  clearTimeout(g.trayTimer);
  g.trayTimer = setTimeout(function () {
    changeTrayIcon(getSetting('antibanner', '') === 'false' ? 'UNHOVER' : 'HOVER');
  }, kTrayDelayMs);
  ext('my_updateOptions');
}

function updateProtectionView() {
  var on = protectionOn();
  var sw = el('protection-switch');
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
  sw.classList.toggle('on', on);
  el('protection-state').textContent = tr(on ? 'prot_on' : 'prot_off');
  // Switched on but the filter could not start: the page says so rather
  // than promise protection.
  var working = on && !g.errorCode;
  el('protection-hint').textContent =
      on && g.errorCode ? errorMessage(g.errorCode) : tr(on ? 'prot_on_hint' : 'prot_off_hint');
  el('protection-hint').classList.toggle('error', on && !!g.errorCode);
  var state = el('title-state');
  state.textContent = tr(working ? 'title_on' : 'title_off');
  state.classList.toggle('off', !working);
  document.body.classList.toggle('protection-off', !on);
  updateStatus();
}

// ---------------------------------------------------------------- status line

// What is wrong and what to do, most important first; a short note about
// the user's last action shows for a while over the usual text.
function updateStatus() {
  var line = el('status-line');
  if (!line) return;
  var kind = 'ok';
  var text;
  if (g.errorCode) {
    kind = 'error';
    text = errorStatus(g.errorCode);
  } else if (g.note) {
    kind = g.noteKind;
    text = g.note;
  } else if (!protectionOn()) {
    kind = 'off';
    text = tr('status_off');
  } else if (!blockBaseInstalled()) {
    kind = 'warn';
    text = tr(vendorBase() ? 'status_no_rules' : 'status_no_rules_no_server');
  } else {
    var vb = toInt(getSetting('vb', ''));
    text = vb ? tr('status_ok_rules', {v: vb}) : tr('status_ok');
  }
  line.textContent = text;
  el('statusbar').className = 'statusbar ' + kind;
}

// `kind` "warn" for a note about something the user has to put right.
function showNote(text, kind) {
  g.note = text;
  g.noteKind = kind === 'warn' ? 'warn' : 'note';
  clearTimeout(g.noteTimer);
  g.noteTimer = setTimeout(function () { g.note = ''; updateStatus(); }, kNoteMs);
  updateStatus();
}

// ---------------------------------------------------------------- screens

function showScreen(number) {
  number = Number(number);
  var sections = document.querySelectorAll('.screen');
  if (!document.querySelector('.screen[data-screen="' + number + '"]')) number = 0;
  Array.prototype.forEach.call(sections, function (s) {
    s.hidden = Number(s.getAttribute('data-screen')) !== number;
  });
  Array.prototype.forEach.call(document.querySelectorAll('#menu .tab'), function (b) {
    var active = Number(b.getAttribute('data-screen')) === number;
    b.classList.toggle('active', active);
    if (active) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  });
  g.screen = number;
  if (number === 5) buildExceptionLists();
  if (number === 1) loadSettings(true);
  if (number === 2) resetSupportForm();
  if (number === 4) updateAbout();
}

// ---------------------------------------------------------------- statistics

function formatCount(raw) {
  if (!raw || raw === '0.00' || !/^\d+$/.test(raw)) return '0';
  return Number(raw).toLocaleString(g.lang);
}

function formatMegabytes(raw) {
  if (!raw || !/^\d+$/.test(raw)) return '0';
  var mb = Number(raw) / 1048576;
  if (mb.toFixed(2).replace('.', ',') === '0,00') return '0';
  return mb.toLocaleString(g.lang, {minimumFractionDigits: 2, maximumFractionDigits: 2});
}

// The plural form of a count: [one, few, many] in Russian, [one, other] in
// English.
function plural(forms, n) {
  if (forms.length === 2) return forms[n === 1 ? 0 : 1];
  var d10 = n % 10, d100 = n % 100;
  if (d10 === 1 && d100 !== 11) return forms[0];
  if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14)) return forms[1];
  return forms[2];
}

function runningTimeText(minutes) {
  if (minutes < 60) return plural(tr('running_minutes'), minutes).split('{n}').join(minutes);
  var hours = Math.floor(minutes / 60);
  return plural(tr('running_hours'), hours).split('{n}').join(hours);
}

function refreshStatistics() {
  if (!g.settingsDirty) loadSettings(false);
  g.minutes += 1;
  el('running-time').textContent = runningTimeText(g.minutes);
  el('count-traffic').textContent = formatMegabytes(extProperty('my_GetTrafficIO'));
  el('count-blocked').textContent = formatCount(extProperty('my_GetCountBlockURL'));
  el('count-pages').textContent = formatCount(extProperty('my_GetCountAntifishURL'));
  el('count-dangerous').textContent = formatCount(extProperty('my_GetCountAntifishBlockURL'));
  updateStatus();
}

// ---------------------------------------------------------------- settings

function autostartOn() {
  var value = ext('my_getRegistry', [kRoot, kRunKey, kRunValue, ''], '');
  return value !== '' && value !== 'false';
}

function autostartValue(on) {
  return on ? '"' + ext('my_getModuleFileName') + '" ' + kAutorunArgument : '';
}

// Fills the check boxes from the registry. `force` also drops changes the
// user has not applied yet.
function loadSettings(force) {
  if (g.settingsDirty && !force) return;
  kFilterFlags.concat(kPageFlags).forEach(function (name) {
    var box = el('set-' + name);
    if (box) box.checked = flagOn(name);
  });
  el('set-autostart').checked = autostartOn();
  Array.prototype.forEach.call(document.querySelectorAll('.lang'), function (b) {
    b.classList.toggle('active', b.getAttribute('data-lang') === g.lang);
    b.setAttribute('aria-pressed', b.getAttribute('data-lang') === g.lang ? 'true' : 'false');
  });
  g.settingsDirty = false;
}

function applySettings() {
  ['showGoodAd', 'shortcutsProtection', 'antifishIE', 'https_filter'].forEach(function (name) {
    setSetting(name, el('set-' + name).checked ? 'true' : 'false');
  });
  ext('my_setRegistry', [kRoot, kRunKey, kRunValue, autostartValue(el('set-autostart').checked)]);
  setSetting('VeltriskoUpdater', el('set-VeltriskoUpdater').checked ? 'true' : 'false');
  ext('my_updateOptions');
  g.settingsDirty = false;
  loadSettings(true);
  showNote(tr('set_saved'));
}

function restoreDefaults() {
  Object.keys(kDefaults).forEach(function (name) { setSetting(name, kDefaults[name]); });
  ext('my_setRegistry', [kRoot, kRunKey, kRunValue, autostartValue(true)]);
  ext('my_updateOptions');
  loadSettings(true);
  showNote(tr('set_restored'));
}

// The reload keeps the address, so the screen the language was chosen on
// comes back after it (start() reads it from the fragment).
function chooseLanguage(lang) {
  if (!g_translate[lang]) return;
  setSetting('lang', lang);
  history.replaceState(null, '', pageAddress() + '#screen-' + g.screen);
  ext('my_refresh');
}

function pageAddress() { return location.href.split('#')[0]; }

// The screen named by the address's fragment, once; the address is left
// without it.
function takeScreenFromAddress() {
  var m = /^#screen-(\d+)$/.exec(location.hash);
  if (!m) return null;
  history.replaceState(null, '', pageAddress());
  return Number(m[1]);
}

// ---------------------------------------------------------------- exceptions

function exceptionPath(tab) { return programFolder() + '/' + kExceptionFiles[tab]; }

// The hosts of one list as the file holds them: one per line, the empty
// piece after the last line feed dropped (a last line without one is not
// shown), line ends of either kind.
function readExceptions(tab) {
  var text = ext('my_readFile', [exceptionPath(tab)]);
  if (!text) return [];
  var lines = text.split('\n');
  lines.pop();
  return lines.map(function (line) { return line.replace(/\r$/, ''); });
}

function buildExceptionLists() {
  ['0', '1'].forEach(function (tab) {
    var list = el('exc-list-' + tab);
    list.textContent = '';
    readExceptions(tab).forEach(function (host) {
      if (!host) return;
      var item = document.createElement('li');
      item.className = 'exc-item';
      item.textContent = host;
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', 'false');
      item.tabIndex = 0;
      list.appendChild(item);
    });
  });
  showExceptionTab(g.tab);
}

function showExceptionTab(tab) {
  g.tab = tab === '1' ? '1' : '0';
  ['0', '1'].forEach(function (t) {
    el('exc-list-' + t).hidden = t !== g.tab;
  });
  Array.prototype.forEach.call(document.querySelectorAll('.exc-tab'), function (b) {
    var active = b.getAttribute('data-tab') === g.tab;
    b.classList.toggle('active', active);
    b.setAttribute('aria-selected', active ? 'true' : 'false');
  });
  el('exc-empty').hidden = el('exc-list-' + g.tab).children.length > 0;
}

function toggleEntry(item) {
  var active = !item.classList.contains('active');
  item.classList.toggle('active', active);
  item.setAttribute('aria-selected', active ? 'true' : 'false');
}

// The host part of what the user typed: without the scheme, cut at the
// first "/", "?" or "#", in lower case (the filter compares host names in
// lower case).
function hostFromInput(value) {
  var host = String(value).trim().replace(/^https?:\/\//i, '');
  var cut = host.search(/[\/?#]/);
  if (cut >= 0) host = host.substring(0, cut);
  return host.toLowerCase();
}

var kHostPattern = /[a-z0-9\u0430-\u044f\u0451-]\.[a-z0-9\u0430-\u044f\u0451-]/i;

function isAcceptableHost(host) { return kHostPattern.test(host); }

function listedHosts(tab) {
  return Array.prototype.map.call(el('exc-list-' + tab).children, function (li) { return li.textContent; });
}

function addException() {
  var field = el('host-field');
  var host = hostFromInput(field.value);
  if (!isAcceptableHost(host)) {
    field.setAttribute('aria-invalid', 'true');
    showNote(tr('exc_bad_host'), 'warn');
    field.focus();
    return;
  }
  field.removeAttribute('aria-invalid');
  if (listedHosts(g.tab).indexOf(host) >= 0) return;  // already there: nothing to say
  ext('my_addExeptionList', [g.tab, host]);
  ext('api_sendMessage', ['UPDATE_WHITELIST']);
  field.value = '';
  buildExceptionLists();
  showNote(tr('exc_added', {host: host}));
}

function removeExceptions() {
  var tab = g.tab;
  var chosen = Array.prototype.filter.call(el('exc-list-' + tab).children, function (li) {
    return li.classList.contains('active');
  });
  if (!chosen.length) {
    showNote(tr('exc_none_selected'), 'warn');
    return;
  }
  chosen.forEach(function (li) {
    ext('my_deleteExeptionList', [tab, li.textContent]);
    if (tab === '0') ext('api_sendMessage', ['UPDATE_WHITELIST']);
  });
  buildExceptionLists();
  showNote(tr('exc_removed'));
}

// ---------------------------------------------------------------- vendor server

// The vendor server's base URL from the settings; "" when none is set (no
// checks and no uploads then).
function vendorBase() {
  var base = getSetting('updateServer', '').trim().replace(/\/+$/, '');
  if (!base) return '';
  if (base.indexOf('://') < 0) base = 'http://' + base;
  return base;
}

function randomNumber() { return Math.floor(Math.random() * 100001); }

// One request through the program's request object; `done(status, text)`
// once it has ended (status 0 when it could not be made).
function request(method, url, body, done) {
  var x;
  try {
    x = window.external.my_getXMLHTTPRequest();
  } catch (e) {
    x = null;
  }
  if (!x || typeof x !== 'object') {
    done(0, '');
    return;
  }
  var finished = false;
  x.onreadystatechange = function () {
    if (finished || String(x.readyState) !== '4') return;
    finished = true;
    var status = toInt(String(x.status));
    done(status === null ? 0 : status, String(x.responseText));
  };
  try {
    x.open(method, url, true);
    if (body !== null) x.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
    if (body !== null) x.send(body); else x.send();
  } catch (e) {
    if (!finished) {
      finished = true;
      done(0, '');
    }
  }
}

function formBody(fields) {
  return Object.keys(fields).map(function (k) {
    return encodeURIComponent(k) + '=' + encodeURIComponent(fields[k]);
  }).join('&');
}

// The digest that signs a request: the fields' values and the signing key,
// so that the key itself never travels.
function signature(values) {
  return md5(values.join('') + ext('my_getHashKey'));
}

// Reads an object literal ({version: 12}, {"version": "12"}, optionally in
// parentheses and followed by ";") as data: names or quoted names, and
// values that are numbers, quoted texts, true, false or null. Anything else
// gives null; nothing of it is ever run.
function parseObjectLiteral(text) {
  var s = String(text), i = 0;
  function space() { while (i < s.length && /\s/.test(s[i])) i++; }
  function quoted() {
    var q = s[i++], out = '';
    while (i < s.length && s[i] !== q) {
      if (s[i] === '\\') {
        i++;
        if (i >= s.length) return null;
      }
      out += s[i++];
    }
    if (i >= s.length) return null;
    i++;
    return out;
  }
  function name() {
    if (s[i] === '"' || s[i] === "'") return quoted();
    var m = /^[A-Za-z_$][\w$]*/.exec(s.substring(i));
    if (!m) return null;
    i += m[0].length;
    return m[0];
  }
  function value() {
    if (s[i] === '"' || s[i] === "'") return quoted();
    var m = /^(-?\d+(\.\d+)?|true|false|null)/.exec(s.substring(i));
    if (!m) return undefined;
    i += m[0].length;
    if (m[0] === 'true') return true;
    if (m[0] === 'false') return false;
    if (m[0] === 'null') return null;
    return Number(m[0]);
  }
  space();
  var parens = s[i] === '(';
  if (parens) { i++; space(); }
  if (s[i] !== '{') return null;
  i++;
  var object = {};
  space();
  if (s[i] === '}') {
    i++;
  } else {
    for (var n = 0; n < 64; n++) {
      space();
      var key = name();
      if (key === null) return null;
      space();
      if (s[i] !== ':') return null;
      i++;
      space();
      var v = value();
      if (v === undefined) return null;
      object[key] = v;
      space();
      if (s[i] === ',') { i++; continue; }
      if (s[i] === '}') { i++; break; }
      return null;
    }
  }
  space();
  if (parens) {
    if (s[i] !== ')') return null;
    i++;
    space();
  }
  if (s[i] === ';') { i++; space(); }
  return i === s.length ? object : null;
}

// The rule check: new rule files when the server's version is newer than
// `vb` or a file is missing. The files arrive under temporary names and
// replace the old ones only when all three came in whole, so a failed
// download leaves the rules (and `vb`) as they were.
function checkRules() {
  var base = vendorBase();
  if (!base) return;
  request('GET', base + kRulesVersionPath + '?' + randomNumber(), null, function (status, text) {
    if (status !== 200) return;
    var answer = parseObjectLiteral(text);
    if (!answer) return;
    var version = typeof answer.version === 'number' ? answer.version : toInt(answer.version);
    if (version === null || !isFinite(version) || Math.floor(version) !== version) return;
    var installed = toInt(getSetting('vb', '')) || 0;
    var missing = kRuleFiles.some(function (f) { return !fileExists(f.file); });
    if (version > installed || missing) {
      downloadRules(base, version);
    } else {
      ext('api_sendMessage', ['UPDATE_RULES']);
    }
  });
}

function downloadRules(base, version) {
  var folder = programFolder();
  var parts = kRuleFiles.map(function (f) { return folder + '/' + f.file + '.download'; });
  function discard() { parts.forEach(function (p) { ext('my_deleteFile', [p]); }); }
  function next(index) {
    if (index === kRuleFiles.length) {
      for (var k = 0; k < kRuleFiles.length; k++) {
        if (ext('my_renameFile', [folder + '/' + kRuleFiles[k].file, parts[k]]) !== 'true') {
          discard();
          return;
        }
      }
      setSetting('vb', String(version));
      ext('api_sendMessage', ['UPDATE_RULES']);
      showNote(tr('status_rules_updated', {v: version}));
      return;
    }
    var url = base + kRuleFiles[index].path + '?' + randomNumber();
    var started = ext('my_download', [url, parts[index], function (path, status) {
      if (Number(status) !== 200) {
        discard();
        return;
      }
      next(index + 1);
    }]);
    if (started !== 'start') discard();
  }
  next(0);
}

function checkProgramUpdate() {
  var base = vendorBase();
  if (!base) return;
  request('GET', base + kProgramVersionPath + '?' + randomNumber(), null, function (status, text) {
    if (status !== 200) return;
    var offered = toInt(text);
    if (offered === null) return;
    var installed = toInt(getSetting('v', '')) || 0;
    if (offered > installed) ext('my_runUpdate');
  });
}

// ---------------------------------------------------------------- support

var kMailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function resetSupportForm() {
  el('support-form').hidden = false;
  el('support-answer').hidden = true;
  el('support-answer').textContent = '';
  el('support-form').reset();
  el('support-note').textContent = '';
  el('support-send').disabled = false;
}

function sendSupport() {
  var mail = el('support-mail').value.trim();
  var subject = el('support-subject').value.trim();
  var message = el('support-message').value.trim();
  var note = el('support-note');
  if (!mail || !subject || !message) {
    note.textContent = tr('sup_required');
    (mail ? subject ? el('support-message') : el('support-subject') : el('support-mail')).focus();
    return;
  }
  if (!kMailPattern.test(mail)) {
    note.textContent = tr('sup_bad_email');
    el('support-mail').focus();
    return;
  }
  var base = vendorBase();
  if (!base) {
    note.textContent = tr('sup_no_server');
    return;
  }
  var fields = {lang: g.lang, userMail: mail, userMessTitle: subject, userMess: message};
  fields.sign = signature([fields.lang, mail, subject, message]);
  note.textContent = tr('sup_sending');
  el('support-send').disabled = true;
  request('POST', base + kMailPath, formBody(fields), function (status, text) {
    el('support-send').disabled = false;
    if (status !== 200) {
      note.textContent = tr('sup_failed');  // the form keeps what was typed
      return;
    }
    el('support-form').hidden = true;
    var answer = el('support-answer');
    answer.textContent = text;
    answer.hidden = false;
  });
}

// ---------------------------------------------------------------- about and links

function programVersion() {
  var v = getSetting('v', '');
  return toInt(v) !== null ? v : g_programVersion;
}

function updateAbout() {
  el('about-version').textContent = programVersion();
  var vb = toInt(getSetting('vb', ''));
  el('about-rules').textContent = vb ? tr('about_rules', {v: vb}) : '';
  el('about-site').hidden = !vendorBase();
}

// Web addresses open in the user's browser, as the user at the console.
function openLink(url) {
  ext('my_runAsUser', [url, '', '', '', 'SW_SHOW']);
}

// ---------------------------------------------------------------- errors

function errorMessage(code) {
  return kErrorCodes.indexOf(code) >= 0 ? tr('err_' + code) : tr('err_unknown');
}

function errorAdvice(code) {
  return kErrorCodes.indexOf(code) >= 0 ? tr('err_advice_' + code) : tr('err_advice_unknown');
}

// What is wrong and what to do, in one line.
function errorStatus(code) {
  return tr('status_error', {message: errorMessage(code), advice: errorAdvice(code)});
}

// ---------------------------------------------------------------- functions native code calls

function my_errorShow(code) {
  code = String(code === undefined ? '' : code);
  if (!code || !g.t) return;
  g.errorCode = code;
  g_view.showPanel(errorMessage(code), code, errorAdvice(code));
  updateProtectionView();
  changeTrayIcon('NOTICE');
  if (!windowVisible()) ext('api_displayBalloon', [tr('balloon_error_title'), errorStatus(code)]);
}

function api_onCloseCallback() {
  hideWindow();
}

function api_getSYSMenuConfig() {
  var items = [
    windowVisible() ? tr('tray_minimize') : tr('tray_open') + ' ' + tr('app_name'), '2',
    protectionOn() ? tr('tray_protection_off') : tr('tray_protection_on'), '3',
    tr('tray_about'), '5',
    'MF_SEPARATOR', '0',
    tr('tray_exit'), '1'
  ];
  return items.join('|') + '|';
}

function api_popupMenuCallback(command) {
  g_view.hidePanel();
  switch (String(command)) {
    case '1':
      exitProgram();
      break;
    case '2':
    case 'WM_LBUTTONUP':
      showScreen(0);
      if (windowVisible()) hideWindow(); else showWindow();
      break;
    case '3':
      setProtection(!protectionOn());
      showWindow();
      break;
    case '5':
      showScreen(4);
      showWindow();
      break;
    default:
      break;  // "0" (dismissed) and "WM_CONTEXTMENU"
  }
}

function api_popupBalloonCallback() {
  ext('api_hideBalloon');
  showWindow();
}

function api_CMDLineCallback(line) {
  line = String(line === undefined ? '' : line);
  if (line === 'installDriver') {
    ext('installDriver', ['true']);
  } else if (line === 'uninstallDriver') {
    ext('installDriver', ['false']);
    exitProgram();
  } else if (line === '') {
    showWindow();  // started again by hand: the user wants the window
  }
}

function api_uploadSuspectedScripts(text) {
  text = String(text === undefined ? '' : text);
  setTimeout(function () {
    var base = vendorBase();
    if (!base || !text) return;
    request('POST', base + kSuspectPath, formBody({data: text, sign: signature([text])}),
            function () {});
  }, kUploadDelayMs);
}

// ---------------------------------------------------------------- input handling

// The title strip, where a press drags the window: x 0-13 or 241-739 with
// y 0-55, or x 742-800 with y 27-55 (the window buttons sit above that).
function inDragStrip(x, y) {
  if (y < 0 || y > 55) return false;
  if (x >= 0 && x <= 13) return true;
  if (x >= 241 && x <= 739) return true;
  return x >= 742 && x <= 800 && y >= 27;
}

function isTextField(node) {
  if (!node || !node.tagName) return false;
  var tag = node.tagName.toUpperCase();
  return tag === 'TEXTAREA' || (tag === 'INPUT' && node.type !== 'checkbox' && node.type !== 'button');
}

function focusableIn(root) {
  return Array.prototype.filter.call(
      root.querySelectorAll('button, input, textarea, [tabindex="0"]'), function (e) {
        return !e.disabled && e.getClientRects().length > 0;
      });
}

// Tab goes round the window's controls (the panel's while it is up) rather
// than leaving the page for a stop that shows nothing.
function keepFocusInside(e) {
  var root = g_view.isPanelShown() ? el('panel') : document.body;
  var list = focusableIn(root);
  if (!list.length) return;
  var at = document.activeElement;
  var inside = at && at !== document.body && root.contains(at);
  var edge = e.shiftKey ? list[0] : list[list.length - 1];
  if (!inside || at === edge) {
    e.preventDefault();
    (e.shiftKey ? list[list.length - 1] : list[0]).focus();
  }
}

function installInputHandling() {
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || g_view.isPanelShown()) return;
    if (!inDragStrip(e.clientX, e.clientY)) return;
    e.preventDefault();
    ext('api_sendMessage', ['WM_NCLBUTTONDOWN']);
  });
  document.addEventListener('keydown', function (e) {
    var key = e.key;
    if (e.ctrlKey && (key === 'f' || key === 'F')) e.preventDefault();
    if (e.ctrlKey && (e.code === 'NumpadAdd' || e.code === 'NumpadSubtract')) e.preventDefault();
    if (e.ctrlKey && (key === 'a' || key === 'A') && !isTextField(e.target)) e.preventDefault();
    if (key === 'Escape' && g_view.isPanelShown()) g_view.hidePanel();
    // Shift+Tab comes as the key "Unidentified" (the keyboard's left tab)
    // with the code "Tab".
    if ((key === 'Tab' || e.code === 'Tab') && !e.ctrlKey && !e.altKey) keepFocusInside(e);
  }, true);
  window.addEventListener('wheel', function (e) { if (e.ctrlKey) e.preventDefault(); },
                          {passive: false, capture: true});
  document.addEventListener('click', function (e) {
    if (e.shiftKey) {
      e.preventDefault();
      e.stopPropagation();
    }
  }, true);
  document.addEventListener('selectstart', function (e) {
    if (!isTextField(e.target)) e.preventDefault();
  });
}

function bindControls() {
  Array.prototype.forEach.call(document.querySelectorAll('[data-screen]'), function (b) {
    if (b.tagName === 'BUTTON') b.addEventListener('click', function () { showScreen(b.getAttribute('data-screen')); });
  });
  el('btn-minimize').addEventListener('click', hideWindow);
  el('btn-close').addEventListener('click', hideWindow);
  el('protection-switch').addEventListener('click', function () { setProtection(!protectionOn()); });
  el('settings-apply').addEventListener('click', applySettings);
  el('settings-defaults').addEventListener('click', restoreDefaults);
  Array.prototype.forEach.call(document.querySelectorAll('.settings input'), function (box) {
    box.addEventListener('change', function () { g.settingsDirty = true; });
  });
  Array.prototype.forEach.call(document.querySelectorAll('.lang'), function (b) {
    b.addEventListener('click', function () { chooseLanguage(b.getAttribute('data-lang')); });
  });
  Array.prototype.forEach.call(document.querySelectorAll('.exc-tab'), function (b) {
    b.addEventListener('click', function () { showExceptionTab(b.getAttribute('data-tab')); });
  });
  el('exc-add').addEventListener('click', addException);
  el('host-field').addEventListener('input', function () {
    el('host-field').removeAttribute('aria-invalid');
  });
  el('host-field').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      addException();
    }
  });
  ['0', '1'].forEach(function (tab) {
    var list = el('exc-list-' + tab);
    list.addEventListener('click', function (e) {
      if (e.target && e.target.classList.contains('exc-item')) toggleEntry(e.target);
    });
    list.addEventListener('keydown', function (e) {
      if ((e.key === ' ' || e.key === 'Enter') && e.target.classList.contains('exc-item')) {
        e.preventDefault();
        toggleEntry(e.target);
      }
    });
  });
  el('exc-remove').addEventListener('click', removeExceptions);
  el('support-form').addEventListener('submit', function (e) {
    e.preventDefault();
    sendSupport();
  });
  el('about-details').addEventListener('click', function () { ext('my_about'); });
  el('about-site').addEventListener('click', function () { openLink(vendorBase() + '/'); });
  el('panel-close').addEventListener('click', function () { g_view.hidePanel(); });
  el('panel-copy').addEventListener('click', function () { ext('sendCopyText', [g_view.panelText()]); });
}

// ---------------------------------------------------------------- start

function start() {
  g.lang = getSetting('lang', 'ru');
  if (!g_translate[g.lang]) g.lang = 'ru';
  g.t = g_translate[g.lang];
  document.documentElement.lang = g.lang;
  document.title = tr('app_name');
  document.body.innerHTML = Handlebars.templates.body({t: g.t});
  document.body.className = 'lang-' + g.lang;
  bindControls();
  installInputHandling();

  if (flagOn('VeltriskoUpdater')) checkProgramUpdate();
  checkRules();

  ext('my_WindowBorderRemove');
  ext('api_showTrayIcon');
  ext('my_resize', [kWindowWidth, kWindowHeight]);
  showScreen(0);
  loadSettings(true);
  updateProtectionView();
  refreshStatistics();
  setInterval(refreshStatistics, kRefreshMs);
  var screen = takeScreenFromAddress();
  if (screen !== null) showScreen(screen);

  if (extProperty('my_getCMDLine') !== kAutorunArgument) {
    showWindow();
    updateAbout();
  }
  document.body.setAttribute('data-ready', '1');
}

document.addEventListener('DOMContentLoaded', start);
window.addEventListener('load', function () {
  var code = ext('getErrorCode');
  if (code) my_errorShow(code);
});
