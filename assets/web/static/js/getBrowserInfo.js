/* The browser's name and version from its user-agent text. */
(function (global) {
  'use strict';

  // Tried in order: browsers built on another engine name it beside their own.
  var RULES = [
    { name: 'Edge', re: /\bEdg(?:e|A|iOS)?\/([\d.]+)/ },
    { name: 'Opera', re: /\bOPR\/([\d.]+)/ },
    { name: 'Opera', re: /\bOpera[\/ ]([\d.]+)/ },
    { name: 'IE', re: /\bMSIE ([\d.]+)/ },
    { name: 'IE', re: /\bTrident\/[\d.]+.*\brv:([\d.]+)/ },
    { name: 'Firefox', re: /\bFirefox\/([\d.]+)/ },
    { name: 'Chrome', re: /\b(?:Headless)?(?:Chrome|CriOS|Chromium)\/([\d.]+)/ },
    { name: 'Safari', re: /\bVersion\/([\d.]+).*\bSafari\// }
  ];

  function getBrowserInfo(userAgent) {
    var ua = userAgent === undefined ? (global.navigator && global.navigator.userAgent) || '' : String(userAgent);
    for (var i = 0; i < RULES.length; i++) {
      var m = RULES[i].re.exec(ua);
      if (m) return { name: RULES[i].name, version: m[1] };
    }
    return { name: 'Unknown', version: '' };
  }

  // The major version as a number (NaN when unknown).
  getBrowserInfo.major = function (info) {
    return parseInt(String(info.version).split('.')[0], 10);
  };

  global.getBrowserInfo = getBrowserInfo;
})(window);
