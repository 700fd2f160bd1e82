/*
 * The dashboard's shared scripts: requests, the form serialiser, the toast,
 * the five dialog layers, the account panel and device list, the language
 * choice, notices, plans and payment, the version check, the account forms
 * and the support-chat hook. Each page sets window.QV_PAGE (texts and data
 * from the server) before this file runs, then calls QV.start().
 *
 * Every value that comes from a reply goes into the page as text
 * (jQuery's .text() or textContent), never as markup, and every address a
 * reply names opens only when it is an absolute http or https URL.
 */
(function (global, $) {
  'use strict';

  var page = global.QV_PAGE || { texts: {} };
  var QV = {};
  global.QV = QV;

  // A reload that the service asks for waits this long, so a service that
  // fails at once is not asked again at full speed.
  QV.RELOAD_DELAY_MS = 3000;
  QV.PLAN_CLICK_GUARD_MS = 10000;

  QV.text = function (key) {
    var t = page.texts && page.texts[key];
    return t === undefined ? key : t;
  };

  // ---- requests ----------------------------------------------------------

  // The reply text as JSON, or undefined for an empty or non-JSON text.
  QV.parse = function (text) {
    if (typeof text !== 'string' || text === '') return undefined;
    try {
      return JSON.parse(text);
    } catch (e) {
      return undefined;
    }
  };

  // Sends one call. onText gets the reply text of a successful request; a
  // failed request or an HTTP error status runs nothing.
  QV.send = function (path, method, body, onText) {
    var opts = { url: path, type: method, dataType: 'text' };
    if (method !== 'GET') {
      opts.contentType = 'application/json; charset=utf-8';
      opts.data = body === undefined ? '' : JSON.stringify(body);
    }
    return $.ajax(opts).done(function (text) {
      if (onText) onText(text);
    });
  };

  // A call whose reply is JSON; an empty or non-JSON reply is nothing to do.
  QV.post = function (path, body, onReply) {
    return QV.send(path, 'POST', body, function (text) {
      var reply = QV.parse(text);
      if (reply !== undefined && reply !== null && onReply) onReply(reply);
    });
  };

  QV.get = function (path, onReply) {
    return QV.send(path, 'GET', undefined, function (text) {
      var reply = QV.parse(text);
      if (reply !== undefined && reply !== null && onReply) onReply(reply);
    });
  };

  // ---- small helpers -----------------------------------------------------

  // Every named field of the form becomes a key; "a.b" builds {a: {b: ..}}.
  QV.serializeForm = function (form) {
    var out = {};
    $(form).find('input[name], select[name], textarea[name]').each(function () {
      if ((this.type === 'checkbox' || this.type === 'radio') && !this.checked) return;
      var keys = this.name.split('.');
      var at = out;
      for (var i = 0; i < keys.length - 1; i++) {
        if (typeof at[keys[i]] !== 'object' || at[keys[i]] === null) at[keys[i]] = {};
        at = at[keys[i]];
      }
      at[keys[keys.length - 1]] = $(this).val();
    });
    return out;
  };

  // A centred dark box with the message, shown for ms (3000 by default),
  // then faded out over half a second and removed.
  QV.toast = function (message, ms) {
    var box = $('<div class="qv-toast"></div>').text(message === undefined ? '' : String(message));
    $('body').append(box);
    setTimeout(function () {
      box.fadeOut(500, function () {
        box.remove();
      });
    }, ms === undefined ? 3000 : ms);
    return box;
  };

  QV.alert = function (message) {
    global.alert(message === undefined || message === null ? '' : String(message));
  };

  // The address when it is an absolute http or https URL, else null.
  QV.safeUrl = function (url) {
    if (typeof url !== 'string' || url === '') return null;
    var parsed;
    try {
      parsed = new URL(url);
    } catch (e) {
      return null;
    }
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null;
  };

  QV.openUrl = function (url) {
    var safe = QV.safeUrl(url);
    if (!safe) return false;
    global.open(safe, '_blank', 'noopener,noreferrer');
    return true;
  };

  // Points a link at the address (a new window, no opener, no referrer), or
  // takes its address away when the address is not http or https.
  QV.setLink = function (a, url) {
    var safe = QV.safeUrl(url);
    var el = $(a);
    el.attr({ target: '_blank', rel: 'noopener noreferrer' });
    if (safe) el.attr('href', safe);
    else el.removeAttr('href');
    return safe;
  };

  QV.reloadSoon = function () {
    if (QV.reloading) return;
    QV.reloading = true;
    if (QV.poller) clearInterval(QV.poller);
    setTimeout(function () {
      global.location.reload();
    }, QV.RELOAD_DELAY_MS);
  };

  QV.storedLang = function () {
    try {
      return global.localStorage.getItem('lang');
    } catch (e) {
      return null;
    }
  };

  QV.storeLang = function (lang) {
    try {
      global.localStorage.setItem('lang', lang);
    } catch (e) {
      /* storage refused: the server keeps the language */
    }
  };

  QV.copy = function (text) {
    var done = function () {
      QV.toast(QV.text('I_COPY_TIP'), 2000);
    };
    if (global.navigator.clipboard && global.navigator.clipboard.writeText) {
      global.navigator.clipboard.writeText(text).then(done, function () {
        QV.copyBySelection(text) && done();
      });
    } else if (QV.copyBySelection(text)) {
      done();
    }
  };

  QV.copyBySelection = function (text) {
    var area = $('<textarea class="qv-offscreen" readonly></textarea>').val(text).appendTo('body');
    area[0].select();
    var ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
    return ok;
  };

  // ---- the shared repeating timer -----------------------------------------
  // The version poll and the chat-language loop share it; closing any
  // dialog stops it.

  QV.repeat = function (fn, ms) {
    QV.stopRepeat();
    QV.repeater = setInterval(fn, ms);
  };

  QV.stopRepeat = function () {
    if (QV.repeater) clearInterval(QV.repeater);
    QV.repeater = null;
  };

  // ---- dialog layers -------------------------------------------------------

  // A dialog is a child of its layer; its class attribute is what the
  // close notification names, so it carries no classes of the look.
  QV.layerOf = function (el) {
    return $(el).closest('.qv-layer');
  };

  // Shows the dialog (and its layer) and remembers it as the layer's last.
  QV.open = function (id) {
    var dialog = $('#' + id);
    var layer = QV.layerOf(dialog);
    layer.children().not(dialog).hide();
    dialog.show();
    layer.addClass('qv-layer-open').show();
    layer.data('last', dialog[0]);
    dialog.trigger('qv:open');
    return dialog;
  };

  QV.isOpen = function (id) {
    var dialog = $('#' + id);
    return dialog.is(':visible') && QV.layerOf(dialog).hasClass('qv-layer-open');
  };

  // Closes the layer; layers marked data-notify tell the server which
  // dialog was closed.
  QV.closeLayer = function (layer) {
    layer = $(layer);
    var last = layer.data('last');
    if (last && $(last).data('locked')) return false;
    layer.removeClass('qv-layer-open').hide();
    QV.stopRepeat();
    if (last && layer.data('notify') === 1) {
      QV.post('ui_notify/box_close', {
        ui_box_class: last.getAttribute('class') || '',
        ui_box_id: last.id || ''
      });
    }
    if (last) $(last).trigger('qv:close');
    return true;
  };

  QV.close = function (id) {
    return QV.closeLayer(QV.layerOf($('#' + id)));
  };

  function bindLayers() {
    $('.qv-layer').on('click', function (e) {
      if (e.target === this) QV.closeLayer(this);
    });
    $('.qv-layer').on('click', '.qv-close', function (e) {
      e.preventDefault();
      QV.closeLayer(QV.layerOf(this));
    });
    $(document).on('click', '[data-open]', function (e) {
      e.preventDefault();
      QV.open($(this).data('open'));
    });
  }

  // ---- forms ---------------------------------------------------------------

  var PRINTABLE = /^[\x20-\x7e]*$/;
  var CHECKS = {
    required: function (v) {
      return $.trim(v) !== '';
    },
    code4: function (v) {
      return v.length === 4 && PRINTABLE.test(v);
    },
    password: function (v) {
      return v.length >= 6 && v.length <= 32 && PRINTABLE.test(v);
    },
    bindmail: function (v) {
      return /^[A-Za-z0-9\u4e00-\u9fa5]+@[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)+$/.test(v);
    },
    reportmail: function (v) {
      return /^(\w-*\.*)+@(\w-?)+(\.\w{2,})+$/.test(v);
    },
    same: function (v, input) {
      return v === $(input).closest('form').find('[name="' + $(input).data('same') + '"]').val();
    }
  };

  QV.formError = function (form, message) {
    var line = $(form).find('.qv-form-error');
    line.text(message === undefined || message === null ? '' : String(message));
    line.toggle(!!message);
  };

  // Checks every field that carries data-check ("rule rule ..."), in order;
  // the first failure's data-tip goes into the error line.
  QV.checkForm = function (form) {
    var ok = true;
    $(form)
      .find('[data-check]')
      .each(function () {
        var input = this;
        var value = $(input).val() || '';
        var rules = String($(input).data('check')).split(/\s+/);
        for (var i = 0; i < rules.length; i++) {
          var check = CHECKS[rules[i]];
          if (check && !check(value, input)) {
            QV.formError(form, $(input).data('tip') || QV.text('I_TIP_INPUT_REQUIRED'));
            ok = false;
            return false;
          }
        }
        return true;
      });
    if (ok) QV.formError(form, '');
    return ok;
  };

  // A form that posts its fields to path once at a time: the busy flag
  // stays set until the reply has been handled (a failed request leaves it
  // set until the page reloads).
  QV.form = function (selector, path, onReply, makeBody) {
    var form = $(selector);
    form.on('submit', function (e) {
      e.preventDefault();
      if (form.data('busy')) return;
      if (!QV.checkForm(form)) return;
      var body = makeBody ? makeBody(form) : QV.serializeForm(form);
      form.data('busy', true);
      QV.post(path, body, function (reply) {
        form.data('busy', false);
        onReply(reply, form, body);
      });
    });
    return form;
  };

  // Reply handlers shared by the forms.
  function reloadOrError(reply, form) {
    if (reply.code === 0) global.location.reload();
    else QV.formError(form, reply.msg);
  }

  // ---- verification-code buttons --------------------------------------------

  QV.verifyButton = function (button, form, phoneField) {
    button = $(button);
    form = $(form);
    button.on('click', function (e) {
      e.preventDefault();
      if (button.data('counting') || button.prop('disabled')) return;
      var phone = $.trim(form.find('[name="' + phoneField + '"]').val() || '');
      if (phone === '') {
        QV.formError(form, QV.text('I_TIP_INPUT_PHONE_NUMBER'));
        return;
      }
      button.prop('disabled', true);
      QV.post('account/signup/verifycode', { country: form.find('[name="country"]').val() || '', phone_number: phone }, function (reply) {
        if (reply.code !== 0) {
          QV.formError(form, reply.msg);
          button.prop('disabled', false);
          return;
        }
        QV.formError(form, '');
        var left = 60;
        button.data('counting', true);
        var show = function () {
          button.text((left < 10 ? '0' : '') + left + 's');
        };
        show();
        var timer = setInterval(function () {
          left -= 1;
          if (left > 0) return show();
          clearInterval(timer);
          button.data('counting', false);
          button.text(QV.text('I_GET_VERIFY_CODE'));
          button.prop('disabled', false);
        }, 1000);
      });
    });
  };

  // ---- account panel and devices ---------------------------------------------

  QV.loadDevices = function () {
    QV.post('device/list', undefined, function (reply) {
      if (reply.code !== 0 || !$.isArray(reply.data)) return;
      var list = $('#device-list').empty();
      $.each(reply.data, function (_, dev) {
        var row = $('<li class="qv-device"></li>');
        row.append($('<span class="qv-device-name"></span>').text(dev.name || ''));
        if (dev.isCurrent) {
          row.append(' ').append($('<span class="qv-device-current"></span>').text(QV.text('I_CURRENT_DEV_NAME')));
        } else {
          var link = $('<a href="#" class="qv-device-out"></a>').text(QV.text('I_ACCOUNT_OUT'));
          link.on('click', function (e) {
            e.preventDefault();
            if (row.data('busy')) return;
            row.data('busy', true);
            QV.post('device/logout', { name: dev.name, cookie: dev.cookie }, function (r) {
              row.data('busy', false);
              if (r.code === 0) row.remove();
              else QV.toast(r.msg, 2000);
            });
          });
          row.append(' ').append(link);
        }
        list.append(row);
      });
    });
  };

  function bindAccountPanel() {
    $('#account-button').on('click', function (e) {
      e.preventDefault();
      QV.toggleAccountPanel();
    });
    $('.qv-toggle-account').on('click', function (e) {
      e.preventDefault();
      QV.toggleAccountPanel();
    });
  }

  QV.toggleAccountPanel = function () {
    var panel = $('#account-panel');
    panel.toggle();
    $('#account-button .qv-icon')
      .toggleClass('icon-arrow-up', panel.is(':visible'))
      .toggleClass('icon-arrow-down', !panel.is(':visible'));
  };

  // ---- notices ----------------------------------------------------------------

  QV.fillNotices = function (notices) {
    var list = $('#notice-list').empty();
    if (!$.isArray(notices) || notices.length === 0) {
      list.append($('<li class="qv-notice qv-notice-empty"></li>').text(QV.text('I_NO_NOTICE')));
      return;
    }
    $.each(notices, function (_, n) {
      var item = $('<li class="qv-notice"></li>');
      var head = $('<div class="qv-notice-head"></div>');
      head.append($('<strong class="qv-notice-title"></strong>').text(n.title || ''));
      head.append($('<span class="qv-notice-date"></span>').text(n.date || ''));
      item.append(head);
      item.append($('<div class="qv-notice-content"></div>').text(n.content || ''));
      var url = QV.safeUrl(n.link);
      if (url) {
        item.addClass('qv-notice-linked');
        var view = $('<a class="btn btn-xs btn-primary qv-notice-view"></a>').text(QV.text('I_NOTICE_VIEW_LABEL'));
        QV.setLink(view, url);
        item.append(view);
        item.on('click', function (e) {
          if ($(e.target).closest('a').length) return;
          QV.openUrl(url);
        });
      }
      list.append(item);
    });
  };

  QV.showNotices = function () {
    QV.get('notices', function (reply) {
      if (reply.code !== 0) return;
      QV.fillNotices(reply.data);
      QV.open('notice-pane');
    });
  };

  QV.popupNotices = function () {
    QV.get('notices/need_popup', function (reply) {
      if (reply.code !== 0 || !reply.data || !reply.data.need_popup) return;
      QV.fillNotices(reply.data.notices);
      QV.open('notice-pane');
    });
  };

  // ---- plans and payment ----------------------------------------------------

  QV.loadPlans = function () {
    QV.get('payment/plan', function (plans) {
      var list = $('.qv-plan-list').empty();
      if (!$.isArray(plans)) return;
      $.each(plans, function (_, plan) {
        var row = $('<div class="qv-plan"></div>');
        row.append($('<span class="qv-plan-no-name"></span>').text(plan.no_name || ''));
        row.append($('<span class="qv-plan-name"></span>').text(plan.name || ''));
        if (plan.hot) row.append($('<span class="label label-danger qv-plan-hot"></span>').text(QV.text('I_PRO_RECOMMOND')));
        row.append($('<span class="qv-plan-note"></span>').text(plan.note || ''));
        row.append($('<span class="qv-plan-price"></span>').text(plan.price_str || ''));
        row.append($('<del class="qv-plan-ori-price"></del>').text(plan.ori_price_str || ''));
        row.on('click', function () {
          QV.order(plan, row);
        });
        list.append(row);
      });
    });
  };

  QV.openUpgrade = function () {
    QV.loadPlans();
    QV.open('upgrade-pane');
  };

  // One order per 10 seconds: later clicks within that time are ignored.
  QV.order = function (plan, row) {
    var now = Date.now();
    if (QV.lastOrder && now - QV.lastOrder < QV.PLAN_CLICK_GUARD_MS) return;
    QV.lastOrder = now;
    QV.post('payment/stripe/alipay', { plan_id: plan.plan_id, plan_name: plan.name }, function (reply) {
      if (reply.code === 0) {
        QV.closeLayer(QV.layerOf(row));
        QV.openUrl(reply.data && reply.data.redirect);
      } else {
        QV.alert(reply.msg);
      }
    });
  };

  // ---- version check -----------------------------------------------------------

  QV.checkVersion = function () {
    var ask = function (first) {
      QV.send('client/ver', 'POST', undefined, function (text) {
        var info = QV.parse(text);
        if (!info || typeof info !== 'object') return;
        if (first && info.status === 0) {
          $('.qv-ver').text(info.ver || '');
          QV.open('up-to-date-pane');
          return;
        }
        if (!first && !QV.isOpen('new-version-pane')) return;
        $('.qv-ver').text(info.ver || '');
        var button = $('#new-version-download');
        if (info.status === 1) {
          $('#new-version-log').text(info.verLog || '');
          QV.setLink(button, info.verUrl);
          button.text(QV.text('I_NEW_BTN'));
        } else if (info.status === 2) {
          if (info.verUrl) QV.setLink(button, info.verUrl);
          button.text(QV.text('I_UPDATE_FAIL'));
        } else if (info.status === 3) {
          button.text(QV.text('I_UPDATE_ING'));
        } else if (info.status === 4) {
          QV.stopRepeat();
          QV.open('up-to-date-pane');
          return;
        }
        if (first) {
          QV.open('new-version-pane');
          QV.repeat(function () {
            ask(false);
          }, 1000);
        }
      });
    };
    ask(true);
  };

  // ---- language -----------------------------------------------------------------

  // The first visit sends the browser's language (en-US or zh-CN, any other
  // as zh-CN); once "lang" is stored nothing is sent.
  QV.initLanguage = function () {
    var stored = QV.storedLang();
    if (stored) {
      // A client whose store lost its language (a new installation) shows
      // no texts at all: it gets the stored choice once per session, which
      // it takes only while it has no language of its own.
      if (page.texts.I_APP_NAME === '' && !sessionFlag('qv-lang-resent')) {
        QV.send('setlang', 'POST', { locale: stored, init: true }, function () {
          global.location.reload();
        });
      }
      return;
    }
    var nav = global.navigator.language;
    var lang = nav === 'en-US' || nav === 'zh-CN' ? nav : 'zh-CN';
    QV.send('setlang', 'POST', { locale: lang, init: true }, function () {
      QV.storeLang(lang);
      global.location.reload();
    });
  };

  // Sets the flag for this browser session; true when it was set already.
  function sessionFlag(name) {
    try {
      if (global.sessionStorage.getItem(name)) return true;
      global.sessionStorage.setItem(name, '1');
    } catch (e) {
      return true;
    }
    return false;
  }

  QV.chooseLanguage = function (locale) {
    if (QV.choosingLanguage) return;
    QV.choosingLanguage = true;
    QV.send('setlang', 'POST', { locale: locale, init: false }, function () {
      QV.storeLang(locale);
      QV.chatLanguage(locale);
      global.location.reload();
    });
  };

  // ---- support chat ------------------------------------------------------------

  QV.chatLanguage = function (locale) {
    if (typeof global.zE !== 'function') return false;
    try {
      global.zE('webWidget', 'setLocale', locale);
    } catch (e) {
      return false;
    }
    return true;
  };

  function startChat() {
    if (!QV.chatPresent()) return;
    var name = page.zendeskUser || '';
    var ready = function () {
      if (typeof global.zE !== 'function') return false;
      try {
        global.zE('webWidget', 'prefill', { name: { value: name, readOnly: true } });
        global.zE('webWidget:on', 'chat:start', function () {
          global.zE('webWidget', 'chat:send', name);
        });
      } catch (e) {
        /* a widget without these calls still shows */
      }
      QV.chatLanguage(page.lang);
      return true;
    };
    if (ready()) return;
    QV.repeat(function () {
      if (!QV.chatPresent() || ready()) QV.stopRepeat();
    }, 1000);
  }

  // The widget's script tag is there and has not failed to load.
  QV.chatPresent = function () {
    var tag = document.getElementById('ze-snippet');
    return !!tag && !tag.getAttribute('data-failed');
  };

  // ---- the account forms and dialogs ----------------------------------------

  function bindForms() {
    var loginReply = function (reply, form, body) {
      if (reply.code === 0) {
        global.location.reload();
      } else if (reply.code === -2) {
        QV.signInBody = body;
        QV.open('device-limit-pane');
      } else {
        QV.formError(form, reply.msg);
      }
    };
    QV.form('#login-phone-form', 'account/switch', loginReply);
    QV.form('#login-mail-form', 'account/switch', loginReply);
    QV.verifyButton('#login-phone-code', '#login-phone-form', 'username');

    QV.form('#bind-mail-form', 'account/signup', reloadOrError, function (form) {
      var f = QV.serializeForm(form);
      return { username: f.username, password: f.password, password2: f.password2, referee: f.referee };
    });
    QV.form('#bind-phone-form', 'account/signup/bindphone', reloadOrError, function (form) {
      var f = QV.serializeForm(form);
      return { country: f.country, phone_number: f.phone_number, verify_code: f.verify_code, referee: f.referee };
    });
    QV.verifyButton('#bind-phone-code', '#bind-phone-form', 'phone_number');

    QV.form('#passwd-form', 'account/password/reset', function (reply, form) {
      if (reply.code === 0) {
        QV.close('passwd-pane');
        QV.alert(QV.text('I_ACCOUNT_PASSWD_RESET'));
      } else {
        QV.formError(form, reply.msg);
      }
    });
    QV.form('#forget-form', 'account/password/forget', function (reply, form) {
      if (reply.code === 0) QV.alert(QV.text('I_ACCOUNT_RESET'));
      else QV.formError(form, reply.msg);
    });
    QV.form('#report-form', 'problem_report', function (reply) {
      QV.close('report-pane');
      if (reply.code === 0) QV.toast(QV.text('I_REPORT_PROBLEM_SUCCESS'), 2000);
    }, function (form) {
      var f = QV.serializeForm(form);
      var info = global.getBrowserInfo ? global.getBrowserInfo() : { name: '', version: '' };
      return {
        problem_type: f.problem_type,
        user_mail: f.user_mail,
        problem_description: String(f.problem_description || '').slice(0, 500),
        browser_info: info.name + ' ' + info.version
      };
    });

    var signingOut = false;
    $('#signout-confirm').on('click', function (e) {
      e.preventDefault();
      if (signingOut) return;
      signingOut = true;
      QV.send('account/signout', 'POST', undefined, function () {
        global.location.reload();
      });
    });

    var allOut = false;
    $('#device-limit-logout').on('click', function (e) {
      e.preventDefault();
      if (allOut || !QV.signInBody) return;
      allOut = true;
      QV.post('device/all/logout', QV.signInBody, function (reply) {
        allOut = false;
        if (reply.code === 0) QV.open('all-out-pane');
        else QV.toast(reply.msg, 2000);
      });
    });
    var again = false;
    $('#all-out-signin').on('click', function (e) {
      e.preventDefault();
      if (again || !QV.signInBody) return;
      again = true;
      QV.post('account/switch', QV.signInBody, function (reply) {
        again = false;
        if (reply.code === 0) global.location.reload();
        else if (reply.code === -2) QV.open('device-limit-pane');
        else QV.toast(reply.msg, 2000);
      });
    });

    // Tabs inside a dialog: a link with data-tab shows its pane.
    $(document).on('click', '[data-tab]', function (e) {
      e.preventDefault();
      var target = $('#' + $(this).data('tab'));
      target.siblings('.qv-tab-pane').hide();
      target.show();
      $(this).closest('.qv-tabs').find('[data-tab]').removeClass('active');
      $(this).addClass('active');
    });

    $('textarea[maxlength]').on('input', function () {
      var max = parseInt(this.getAttribute('maxlength'), 10);
      if (this.value.length > max) this.value = this.value.slice(0, max);
    });

    $('#invite-pane').on('qv:open', function () {
      QV.post('client/action/share');
    });
    $('#flow-over-pane').on('qv:open', function () {
      QV.send('client/showed/upgrade_tip', 'POST');
    });
    $(document).on('click', '.qv-upgrade', function (e) {
      e.preventDefault();
      var layer = QV.layerOf(this);
      if (layer.length && layer.data('layer') === 4) QV.closeLayer(layer);
      QV.openUpgrade();
    });
    $(document).on('click', '.qv-bind', function (e) {
      e.preventDefault();
      QV.open('bind-pane');
    });
    $(document).on('click', '[data-copy]', function (e) {
      e.preventDefault();
      QV.copy($($(this).data('copy')).text());
    });
    $(document).on('click', '.qv-lang-choice', function () {
      QV.chooseLanguage($(this).data('locale'));
    });
    $('#menu-notices').on('click', function (e) {
      e.preventDefault();
      QV.showNotices();
    });
    $('#menu-update').on('click', function (e) {
      e.preventDefault();
      QV.checkVersion();
    });
    $('#menu-report').on('click', function (e) {
      e.preventDefault();
      QV.open('report-pane');
    });
    $('#menu-invite').on('click', function (e) {
      e.preventDefault();
      QV.open('invite-pane');
    });
    $('#menu-mobile').on('click', function (e) {
      e.preventDefault();
      QV.openUrl(page.mobileUrl);
    });
    QV.setLink('#menu-aq', page.commonProblemLink);
    QV.setLink('.qv-network-slow', page.networkSlowLink);
    QV.setLink('.qv-tutorial-link', page.tutorialLink);
    QV.setLink('.qv-browser-download', page.browserDownloadUrl);
  }

  // ---- payment-arrived dialog ---------------------------------------------------

  // Opens the dialog; while the configured seconds run its close controls
  // show the seconds left and accept no click.
  QV.openPaid = function (isPaid) {
    var dialog = $('#paid-pane');
    dialog.find('.qv-paid-title').text(isPaid ? QV.text('I_PAID_CONGRATULATIONS') : QV.text('I_WARM_TIP'));
    QV.open('paid-pane');
    var left = page.closeSeconds;
    if (!(left > 0)) return;
    var label = dialog.find('.qv-paid-later');
    var show = function () {
      label.text(left > 9 ? left + 'S' : '0' + left + 's');
    };
    dialog.data('locked', true);
    dialog.find('.qv-close').prop('disabled', true);
    show();
    var timer = setInterval(function () {
      left -= 1;
      if (left > 0) return show();
      clearInterval(timer);
      dialog.data('locked', false);
      dialog.find('.qv-close').prop('disabled', false);
      label.text(QV.text('I_BIND_LATER_LABEL'));
    }, 1000);
  };

  function bindPaid() {
    $('#paid-bind-now').on('click', function (e) {
      e.preventDefault();
      var dialog = $('#paid-pane');
      dialog.data('locked', false);
      QV.closeLayer(QV.layerOf(dialog));
      QV.open('bind-pane');
    });
  }

  // ---- account information (connect page) ----------------------------------------

  QV.applyAccountInfo = function (reply) {
    if (reply.code !== 0 || !reply.data) return;
    var d = reply.data;
    if (d.need_refresh) {
      QV.reloadSoon();
      return;
    }
    if (d.show_pac) QV.open('pac-pane');
    $('.qv-days').text(d.account_day);
    $('.qv-hours').text(d.account_hour);
    $('.qv-mins').text(d.account_min);
    $('.qv-free-flow').text(Math.round((d.user_free_flow || 0) / 1048576) + 'MB');
    var timeLeft = d.account_day > 0 || d.account_hour > 0 || d.account_min > 0;
    if (d.account_day < page.renewInterval) {
      $('.qv-renew-hint').show();
      if (!d.has_popup_renew_box && d.is_vip && timeLeft) QV.open('renew-pane');
    } else {
      $('.qv-renew-hint').hide();
    }
    $('#account-end-date').text(d.end_date || '');
    if (d.is_enabled) {
      $('.qv-banner').hide();
      if (d.is_vip) {
        $('#account-type').text(QV.text('I_ACCOUNT_PRO'));
        $('.qv-upgrade-label').text(QV.text('I_RENEW_PRO'));
        $(page.needBind ? '#banner-paid-anonymous' : '#banner-paid-bound').show();
        $('.qv-free-line').hide();
        $('.qv-paid-line').show();
      } else {
        $('#account-type').text(QV.text('I_ACCOUNT_FREE'));
        $('.qv-upgrade-label').text(QV.text('I_SIDEBAR_UPGRADE'));
        $('#banner-free').show();
        $('.qv-paid-line').hide();
        $('.qv-free-line').show();
        if (d.need_show_tips && !d.is_paid && QV.storedLang()) {
          if (!QV.isOpen('flow-over-pane')) QV.open('flow-over-pane');
        } else if (!d.is_paid) {
          $('#free-hint').text(d.user_free_flow > 0 ? QV.text('I_FREE_USER_TIP_HASFLOW') : QV.text('I_FREE_USER_TIP_NOFLOW'));
        }
      }
    } else if (!QV.disabledShown) {
      QV.disabledShown = true;
      QV.open('disabled-pane');
    }
    if (page.needBind && d.show_paid_tip && !$('#paid-pane').is(':visible')) QV.openPaid(d.is_paid);
  };

  QV.lastStatus = null;

  QV.applyClientInfo = function (reply) {
    if (reply.code !== 0 || !reply.data) return;
    var d = reply.data;
    var s = d.clientStatus;
    if (s === 2) return;
    var texts;
    if (s === 0) texts = ['I_CONNECT_ING', 'I_CONNECT_UNCONNECT_TEXT_1', 'I_CONNECT_UNCONNECT_TEXT_2', null];
    else if (s === 1) texts = ['I_CONNECT_SUCCESS', 'I_CONNECT_SUCCESS_TEXT_1', 'I_CONNECT_SUCCESS_TEXT_2', 'I_CONNECTED_TIMETIP_1'];
    else if (s === -1) texts = ['I_CONNECT_FAIL', 'I_CONNECT_FAIL_TEXT_1', 'I_CONNECT_FAIL_TEXT_2', 'I_CONNECTED_TIMETIP_2'];
    else return;
    QV.lastStatus = s;
    $('#connect-status').text(QV.text(texts[0]));
    $('#connect-text-1').text(QV.text(texts[1]));
    $('#connect-text-2').text(QV.text(texts[2]));
    $('.qv-connect-hint').toggle(s === 1);
    if (texts[3] && d.connected_time) {
      $('#connected-tip').text(QV.text(texts[3]));
      $('#connected-time').text(d.connected_time);
      $('#connected-line').show();
    } else {
      $('#connected-line').hide();
    }
    $('#connect-point')
      .removeClass('qv-point-on qv-point-off qv-point-wait')
      .addClass(s === 1 ? 'qv-point-on' : s === 0 ? 'qv-point-wait' : 'qv-point-off');
    $('#connect-button')
      .removeClass('qv-connected qv-disconnected qv-connecting')
      .addClass(s === 1 ? 'qv-connected' : s === 0 ? 'qv-connecting' : 'qv-disconnected');
    var flag = $('#server-flag');
    flag.attr('class', 'flag-icon');
    if (typeof d.icon === 'string' && /^[a-z0-9_-]+$/i.test(d.icon)) flag.addClass('flag-icon-' + d.icon.toLowerCase());
    if (s === 1) {
      $('#server-location').text(d.location || '');
      $('#server-speed').text(d.speed || '');
    } else {
      $('#server-location').text(QV.text('I_CONNECT_AUTO_SELECT'));
      $('#server-speed').text('');
    }
  };

  QV.refresh = function () {
    QV.post('account/info', undefined, QV.applyAccountInfo);
    QV.post('client/info', undefined, QV.applyClientInfo);
  };

  QV.startPolling = function () {
    QV.refresh();
    QV.poller = setInterval(function () {
      if (!QV.reloading) QV.refresh();
    }, 3000);
  };

  QV.toggleConnection = function () {
    var path = QV.lastStatus === 1 ? 'client/disconnect' : QV.lastStatus === -1 ? 'client/connect' : null;
    if (!path) return;
    QV.post(path, undefined, function (reply) {
      if (reply.code === 0) QV.post('client/info', undefined, QV.applyClientInfo);
      else QV.alert(reply.msg);
    });
  };

  QV.switchServer = function () {
    QV.post('server/switch', undefined, function (reply) {
      if (reply.code === 0) global.location.reload();
      else if (reply.code === 1) QV.open('change-line-pane');
      else QV.alert(reply.msg);
    });
  };

  // Back from a payment: "?refresh=N" thanks the user and loads the page
  // again without the query after N seconds.
  QV.paymentReturn = function () {
    var m = /[?&]refresh=(\d+)/.exec(global.location.search);
    var seconds = m ? parseInt(m[1], 10) : 0;
    if (!(seconds > 0)) return;
    QV.alert(QV.text('I_CONNECT_BUY_SUCCESS'));
    setTimeout(function () {
      global.location.replace(global.location.pathname);
    }, seconds * 1000);
  };

  // ---- start --------------------------------------------------------------------

  QV.start = function () {
    bindLayers();
    bindAccountPanel();
    bindForms();
    bindPaid();
    var info = global.getBrowserInfo ? global.getBrowserInfo() : { name: '' };
    if (info.name === 'IE' && global.getBrowserInfo.major(info) < 11) QV.open('ie-pane');
    QV.loadDevices();
    QV.initLanguage();
    QV.popupNotices();
    startChat();
  };
})(window, window.jQuery);
