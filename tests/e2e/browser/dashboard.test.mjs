// The dashboard in a real browser: quendarvale-local against the fake
// services, driven through Debian's chromium. The tests share one client
// and run in order: the first visit sets the client's language.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { MARKUP_TITLE, NOTICE_LINK, PAY_URL, SERVER, STUB, World, shot, sleep, until } from './world.mjs';

const world = new World('dashboard');

before(async () => {
  await world.up();
});

after(async () => {
  await world.down();
  assert.deepEqual(world.aborted.filter((u) => !u.startsWith('data:')), [], 'no request may leave loopback');
});

function bodyOf(req) {
  const text = req.postData();
  return text ? JSON.parse(text) : undefined;
}

// Loads a page and waits until its scripts have started.
async function open(page, route) {
  await page.goto(world.base + route);
  await page.waitForFunction(() => window.QV && window.jQuery);
}

// Counts main-frame loads of a page.
function countLoads(page) {
  const loads = { n: 0 };
  page.on('framenavigated', (f) => {
    if (f === page.mainFrame()) loads.n++;
  });
  return loads;
}

describe('language', () => {
  test('the first visit sends the browser language once and stores it', async () => {
    const page = await world.page('en-US');
    const loads = countLoads(page);
    const setlang = page.waitForRequest((r) => r.url().endsWith('/setlang'));
    await page.goto(world.base + 'connect');
    assert.deepEqual(bodyOf(await setlang), { locale: 'en-US', init: true });
    await until(() => loads.n >= 2, 10000, 'the reload');
    await page.waitForFunction(() => window.QV);
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'en-US');
    assert.match(await page.textContent('#menu-home'), /Home/);
    await sleep(1000);
    assert.equal(loads.n, 2, 'one reload only');
    await page.context().close();
  });

  test('another browser language is sent as zh-CN, and a stored choice is kept', async () => {
    const page = await world.page('en-GB');
    const loads = countLoads(page);
    const setlang = page.waitForRequest((r) => r.url().endsWith('/setlang'));
    await page.goto(world.base + 'connect');
    assert.deepEqual(bodyOf(await setlang), { locale: 'zh-CN', init: true });
    await until(() => loads.n >= 2, 10000, 'the reload');
    await page.waitForFunction(() => window.QV);
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'zh-CN');
    // The server keeps the language stored at the first visit.
    assert.match(await page.textContent('#menu-home'), /Home/);
    await sleep(1000);
    assert.equal(loads.n, 2);
    await page.context().close();
  });

  test('the language choices switch the pages and the chat widget', async () => {
    const page = await world.page('en-US', 'en-US');
    await open(page, 'settings');
    assert.equal(await page.isChecked('#lang-en'), true);
    const setlang = page.waitForRequest((r) => r.url().endsWith('/setlang'));
    await Promise.all([page.waitForNavigation(), page.click('#lang-zh')]);
    assert.deepEqual(bodyOf(await setlang), { locale: 'zh_CN', init: false });
    await page.waitForFunction(() => window.QV);
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'zh_CN');
    assert.match(await page.textContent('#menu-home'), /首页|主页/);
    assert.equal(await page.isChecked('#lang-zh'), true);
    // The widget is told the page's language once it offers the call.
    await page.waitForFunction(() => (window.__zE || []).some((c) => c[1] === 'setLocale' && c[2] === 'zh_CN'), null, { timeout: 5000 });
    const calls = await page.evaluate(() => window.__zE);
    assert.ok(calls.some((c) => c[1] === 'prefill' && c[2].name.readOnly === true && /_windows_amd64$/.test(c[2].name.value)));

    await open(page, 'language');
    await Promise.all([page.waitForNavigation(), page.click('#lang-en')]);
    await page.waitForFunction(() => window.QV);
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'en_US');
    assert.match(await page.textContent('#menu-home'), /Home/);
    await page.context().close();
  });
});

describe('connection', () => {
  test('connect and disconnect update status, flag, speed and time', async () => {
    const page = await world.page('en-US', 'en_US');
    await open(page, 'connect');
    // The client connects by itself at start.
    await page.waitForFunction(() => QV.lastStatus === 1, null, { timeout: 30000 });
    assert.equal(await page.textContent('#connect-status'), 'Connected');
    assert.equal(await page.getAttribute('#server-flag', 'class'), `flag-icon flag-icon-${SERVER.icon}`);
    assert.equal(await page.textContent('#server-location'), SERVER.location);
    assert.match(await page.textContent('#server-speed'), /^\d+\.\d\d(B|KB|MB)\/s$/);
    assert.match(await page.textContent('#connected-time'), /^\d\d:\d\d:\d\d$/);
    assert.ok(await page.isVisible('#connect-text-1'));
    const first = await page.textContent('#connected-time');
    await until(async () => (await page.textContent('#connected-time')) !== first, 8000, 'the connected time to move');
    await shot(page, 'en_US', 'connect-connected');

    await sleep(2100);
    const disconnect = page.waitForRequest((r) => r.url().endsWith('/client/disconnect'));
    await page.click('#connect-button');
    await disconnect;
    await page.waitForFunction(() => QV.lastStatus === -1, null, { timeout: 15000 });
    assert.equal(await page.textContent('#connect-status'), 'Not connected');
    assert.equal(await page.textContent('#server-location'), 'Best line, chosen automatically');
    assert.equal(await page.getAttribute('#server-flag', 'class'), 'flag-icon');
    assert.equal(await page.isVisible('#connect-text-1'), false);
    assert.match(await page.textContent('#connected-tip'), /Last connection lasted/);
    await shot(page, 'en_US', 'connect-disconnected');

    await sleep(2100);
    const connect = page.waitForRequest((r) => r.url().endsWith('/client/connect'));
    await page.click('#connect-button');
    await connect;
    await page.waitForFunction(() => QV.lastStatus === 1, null, { timeout: 30000 });
    await page.context().close();
  });

  test('a free account cannot switch servers', async () => {
    const page = await world.page('en-US', 'en_US');
    await open(page, 'connect');
    await page.click('#server-switch');
    await page.waitForSelector('#change-line-pane', { state: 'visible' });
    assert.match(await page.textContent('#change-line-pane'), /Free accounts cannot change the line/);
    await page.context().close();
  });

  test('a paying account switches servers and the page reloads', async () => {
    const page = await world.page('en-US', 'en_US');
    await page.route('**/server/switch', (r) => r.fulfill({ contentType: 'application/json', body: '{"code":0,"msg":"","data":null}' }));
    await open(page, 'connect');
    await Promise.all([page.waitForNavigation(), page.click('#server-switch')]);
    await page.unroute('**/server/switch');
    await page.route('**/server/switch', (r) => r.fulfill({ contentType: 'application/json', body: '{"code":-1,"msg":"too <b>often</b>","data":null}' }));
    await page.waitForFunction(() => window.QV);
    await page.click('#server-switch');
    await until(() => (page.alerts || []).includes('too <b>often</b>'), 5000, 'the alert');
    await page.context().close();
  });
});

describe('notices', () => {
  test('the pop-up shows markup as text, opens only web links, and stays closed once closed', async () => {
    const page = await world.page('en-US', 'en_US', { notices: true });
    await open(page, 'connect');
    await page.waitForSelector('#notice-pane', { state: 'visible' });
    const titles = await page.$$eval('.qv-notice-title', (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles, [MARKUP_TITLE, 'Script link']);
    assert.equal(await page.$$eval('#notice-list img, #notice-list script, #notice-list b', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    const views = await page.$$eval('.qv-notice-view', (els) => els.map((e) => [e.getAttribute('href'), e.getAttribute('rel'), e.getAttribute('target')]));
    assert.deepEqual(views, [[NOTICE_LINK, 'noopener noreferrer', '_blank']]);
    assert.match(await page.textContent('.qv-notice-date'), /^2026-12-20 10:00:00$/);
    await shot(page, 'en_US', 'notices-popup');

    // The scripted link opens nothing.
    const before = page.context().pages().length;
    await page.click('.qv-notice:nth-child(2) .qv-notice-content');
    await sleep(500);
    assert.equal(page.context().pages().length, before);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    const closed = page.waitForRequest((r) => r.url().endsWith('/ui_notify/box_close'));
    await page.mouse.click(5, 5);
    assert.deepEqual(bodyOf(await closed), { ui_box_class: 'notice-pane-cls', ui_box_id: 'notice-pane' });
    await sleep(300);
    const asked = page.waitForResponse((r) => r.url().endsWith('/notices/need_popup'));
    await page.reload();
    assert.deepEqual((await (await asked).json()).data, { need_popup: false, notices: null });
    await sleep(300);
    assert.equal(await page.isVisible('#notice-pane'), false);

    // The sidebar entry still shows them.
    await page.click('#menu-notices');
    await page.waitForSelector('#notice-pane', { state: 'visible' });
    assert.equal(await page.textContent('.qv-notice-title'), MARKUP_TITLE);
    await page.context().close();
  });
});

describe('plans and payment', () => {
  test('a plan opens the payment page once per ten seconds', async () => {
    const page = await world.page('en-US', 'en_US');
    await open(page, 'connect');
    await page.click('#menu-upgrade');
    await page.waitForSelector('.qv-plan');
    const rows = await page.$$eval('.qv-plan', (els) => els.map((e) => e.textContent));
    assert.equal(rows.length, 2);
    assert.match(rows[0], /MonthlyOne month.*<i>popular<\/i>¥20¥39\.90/);
    assert.equal(await page.$$eval('.qv-plan i', (e) => e.length), 0);
    assert.equal(await page.$$eval('.qv-plan-hot', (e) => e.length), 1);
    await shot(page, 'en_US', 'upgrade-plans');

    const orders = [];
    page.on('request', (r) => r.url().endsWith('/payment/stripe/alipay') && orders.push(bodyOf(r)));
    const popup = page.context().waitForEvent('page');
    await page.click('.qv-plan >> nth=0');
    await page.click('.qv-plan >> nth=0', { force: true }).catch(() => {});
    const pay = await popup;
    await pay.waitForLoadState();
    assert.equal(pay.url(), PAY_URL);
    assert.equal(await pay.evaluate(() => window.opener), null);
    await sleep(500);
    assert.deepEqual(orders, [{ plan_id: 11, plan_name: 'One month' }]);
    assert.equal(await page.isVisible('#upgrade-pane'), false);
    await page.context().close();
  });

  test('the return from a payment thanks and reloads without the query', async () => {
    const page = await world.page('en-US', 'en_US');
    await page.goto(world.base + 'connect?refresh=1');
    await until(() => (page.alerts || []).includes('Thank you! Your purchase was successful.'), 5000, 'the alert');
    await page.waitForURL(world.base + 'connect', { timeout: 5000 });
    await page.context().close();
  });
});

describe('dialogs driven by the account state', () => {
  const info = (data) => JSON.stringify({ code: 0, msg: '', data: {
    is_vip: false, speed_limit: true, user_free_flow: 0, exp_time: 0, need_show_tips: false, end_date: '',
    is_enabled: true, need_refresh: false, has_popup_renew_box: false, show_pac: false, is_paid: false,
    show_paid_tip: false, account_day: 0, account_hour: 0, account_min: 0, account_sec: 0, ...data } });

  async function withInfo(data, clientInfo) {
    const page = await world.page('en-US', 'en_US');
    page.info = data;
    await page.route('**/account/info', (r) => r.fulfill({ contentType: 'application/json', body: info(page.info) }));
    if (clientInfo) await page.route('**/client/info', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 0, msg: '', data: clientInfo }) }));
    return page;
  }

  test('a reload asked for by the service waits instead of looping', async () => {
    const page = await withInfo({ need_refresh: true });
    const loads = countLoads(page);
    await open(page, 'connect');
    await sleep(2000);
    assert.equal(loads.n, 1, 'no reload within two seconds');
    await until(() => loads.n >= 2, 5000, 'the delayed reload');
    await page.context().close();
  });

  test('free traffic: banner, hints and the used-up dialog', async () => {
    const page = await withInfo({ user_free_flow: 300 * 1048576 });
    await open(page, 'connect');
    await page.waitForSelector('#banner-free', { state: 'visible' });
    assert.equal(await page.textContent('#banner-free .qv-free-flow'), '300MB');
    assert.equal(await page.textContent('#free-hint'), 'You are on the free plan. Upgrade to Pro for 100% full speed.');
    assert.equal(await page.textContent('#account-type'), 'Free account');
    page.info = { user_free_flow: 0, need_show_tips: true };
    const shown = page.waitForRequest((r) => r.url().endsWith('/client/showed/upgrade_tip'));
    await page.waitForSelector('#flow-over-pane', { state: 'visible', timeout: 8000 });
    await shown;
    await shot(page, 'en_US', 'flow-over');
    await page.context().close();
  });

  test('paid time: banners, the renewal dialog and the paid-tip countdown', async () => {
    const page = await withInfo({ is_vip: true, speed_limit: false, exp_time: 3 * 86400, end_date: '2027-01-01 10:00:00',
      account_day: 3, account_hour: 4, account_min: 5, show_paid_tip: true, is_paid: true });
    await page.clock.install();
    await open(page, 'connect');
    await page.waitForSelector('#renew-pane', { state: 'visible' });
    assert.equal(await page.textContent('#banner-paid-anonymous .qv-days'), '3');
    assert.equal(await page.isVisible('#banner-paid-anonymous .qv-renew-hint'), true);
    assert.equal(await page.textContent('#account-type'), 'Pro account');
    assert.equal(await page.textContent('#menu-upgrade .qv-upgrade-label'), 'Renew Pro');
    assert.equal(await page.textContent('#account-end-date'), '2027-01-01 10:00:00');
    await shot(page, 'en_US', 'renew');
    const closed = page.waitForRequest((r) => r.url().endsWith('/ui_notify/box_close'));
    await page.click('#renew-pane .qv-close');
    assert.deepEqual(bodyOf(await closed), { ui_box_class: 'pro-package renew-pane-cls', ui_box_id: 'renew-pane' });

    await page.waitForSelector('#paid-pane', { state: 'visible' });
    assert.equal(await page.textContent('#paid-pane .qv-paid-title'), 'Congratulations! Your payment has arrived.');
    assert.equal(await page.textContent('#paid-pane .qv-paid-later'), '10S');
    await shot(page, 'en_US', 'paid');
    page.info = { ...page.info, show_paid_tip: false, has_popup_renew_box: true };
    await page.click('#paid-pane .qv-paid-later', { force: true });
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible('#paid-pane'), true);
    await page.clock.runFor(1000);
    assert.equal(await page.textContent('#paid-pane .qv-paid-later'), '09s');
    await page.clock.runFor(9000);
    assert.equal(await page.textContent('#paid-pane .qv-paid-later'), 'Later');
    const paidClosed = page.waitForRequest((r) => r.url().endsWith('/ui_notify/box_close'));
    await page.click('#paid-pane .qv-paid-later');
    assert.deepEqual(bodyOf(await paidClosed), { ui_box_class: 'paid_notification_cls', ui_box_id: 'paid-pane' });
    await page.context().close();
  });

  test('PAC failure and a disabled account', async () => {
    const page = await withInfo({ show_pac: true, is_enabled: false });
    await open(page, 'connect');
    await page.waitForSelector('#disabled-pane', { state: 'visible' });
    await page.waitForSelector('#pac-pane', { state: 'visible' });
    assert.equal(await page.getAttribute('#pac-pane .qv-tutorial-link', 'href'), `${STUB}/tutorial`);
    const closed = page.waitForRequest((r) => r.url().endsWith('/ui_notify/box_close'));
    await page.click('#pac-pane .qv-close');
    assert.deepEqual(bodyOf(await closed), { ui_box_class: 'pac-pane-cls', ui_box_id: 'pac-pane' });
    await page.context().close();
  });
});

describe('account', () => {
  const mail = 'walker@quendarvale.test';
  const password = 'secret-77';

  test('the device list names this device and signs another out', async () => {
    const page = await world.page('en-US', 'en_US');
    await open(page, 'connect');
    await page.click('#account-button');
    await page.waitForSelector('.qv-device');
    const rows = await page.$$eval('.qv-device', (els) => els.map((e) => [e.querySelector('.qv-device-name').textContent, !!e.querySelector('.qv-device-out')]));
    assert.deepEqual(rows, [['this-desk', false], ['<b>laptop</b>', true], ['phone', true]]);
    assert.match(await page.textContent('.qv-device'), /\(this device\)/);
    await shot(page, 'en_US', 'account-panel');
    const out = page.waitForRequest((r) => r.url().endsWith('/device/logout'));
    await page.click('.qv-device:nth-child(2) .qv-device-out');
    assert.deepEqual(bodyOf(await out), { name: '<b>laptop</b>', cookie: 'dc-90' });
    await until(async () => (await page.$$('.qv-device')).length === 2, 5000, 'the row to go');
    await page.context().close();
  });

  test('binding a mail address checks the form, signs up and reloads', async () => {
    const page = await world.page('en-US', 'en_US');
    await open(page, 'connect');
    assert.equal(await page.textContent('.qv-account-name'), 'Hello, guest');
    await page.click('#menu-bind');
    await page.click('[data-tab="bind-mail"]');
    const sent = [];
    page.on('request', (r) => r.url().endsWith('/account/signup') && sent.push(bodyOf(r)));
    await page.fill('#bind-mail-form [name=username]', 'not-a-mail');
    await page.click('#bind-mail-form [type=submit]');
    assert.equal(await page.textContent('#bind-mail-form .qv-form-error'), 'Invalid email address');
    await page.fill('#bind-mail-form [name=username]', mail);
    await page.fill('#bind-mail-form [name=password]', 'short');
    await page.click('#bind-mail-form [type=submit]');
    assert.match(await page.textContent('#bind-mail-form .qv-form-error'), /6 to 32/);
    assert.deepEqual(sent, []);
    await page.fill('#bind-mail-form [name=password]', password);
    await page.fill('#bind-mail-form [name=password2]', password);
    await Promise.all([page.waitForNavigation(), page.click('#bind-mail-form [type=submit]')]);
    assert.deepEqual(sent, [{ username: mail, password, password2: password, referee: '' }]);
    await page.waitForFunction(() => window.QV);
    assert.equal(await page.textContent('.qv-account-name'), mail);
    await page.context().close();
  });

  test('signing out and in again by mail', async () => {
    const page = await world.page('en-US', 'en_US');
    await open(page, 'connect');
    await page.click('#account-button');
    await page.click('#account-signout');
    await shot(page, 'en_US', 'signout-confirm');
    await Promise.all([page.waitForNavigation(), page.click('#signout-confirm')]);
    await page.waitForFunction(() => window.QV);
    assert.equal(await page.textContent('.qv-account-name'), 'Hello, guest');

    await page.click('#account-button');
    await page.click('#account-switch');
    await page.click('[data-tab="login-mail"]');
    await page.fill('#login-mail-form [name=username]', mail);
    await page.fill('#login-mail-form [name=password]', 'wrong-password');
    await page.click('#login-mail-form [type=submit]');
    await page.waitForFunction(() => $('#login-mail-form .qv-form-error').text() !== '');
    await page.fill('#login-mail-form [name=password]', password);
    const sent = page.waitForRequest((r) => r.url().endsWith('/account/switch'));
    await Promise.all([page.waitForNavigation(), page.click('#login-mail-form [type=submit]')]);
    assert.deepEqual(bodyOf(await sent), { country: '', username: mail, password });
    await page.waitForFunction(() => window.QV);
    assert.equal(await page.textContent('.qv-account-name'), mail);
    await page.context().close();
  });

  test('the device limit: sign all devices out, then sign in with the same request', async () => {
    const page = await world.page('en-US', 'en_US');
    await open(page, 'connect');
    await world.answer('/director/user/switch', 'code:1009');
    try {
      await page.click('#account-button');
      await page.click('#account-switch');
      await page.click('[data-tab="login-mail"]');
      await page.fill('#login-mail-form [name=username]', 'full@quendarvale.test');
      await page.fill('#login-mail-form [name=password]', 'whatever1');
      await page.click('#login-mail-form [type=submit]');
      await page.waitForSelector('#device-limit-pane', { state: 'visible' });
      assert.match(await page.textContent('#device-limit-pane'), /3/);
      await shot(page, 'en_US', 'device-limit');
      const all = page.waitForRequest((r) => r.url().endsWith('/device/all/logout'));
      await page.click('#device-limit-logout');
      assert.deepEqual(bodyOf(await all), { country: '', username: 'full@quendarvale.test', password: 'whatever1' });
      await page.waitForSelector('#all-out-pane', { state: 'visible' });
      const again = page.waitForRequest((r) => r.url().endsWith('/account/switch'));
      await page.click('#all-out-signin');
      assert.deepEqual(bodyOf(await again), { country: '', username: 'full@quendarvale.test', password: 'whatever1' });
      await page.waitForSelector('#device-limit-pane', { state: 'visible' });
    } finally {
      await world.restore('/director/user/switch');
    }
    await page.context().close();
  });

  test('the phone forms: code requests, countdown and the 4-character check', async () => {
    const page = await world.page('en-US', 'en_US');
    await page.clock.install();
    await open(page, 'connect');
    await page.evaluate(() => QV.open('bind-pane'));
    assert.equal(await page.inputValue('#bind-phone-form [name=country]'), '86');
    const sent = [];
    page.on('request', (r) => r.url().endsWith('/account/signup/verifycode') && sent.push(bodyOf(r)));
    await page.click('#bind-phone-code');
    assert.equal(await page.textContent('#bind-phone-form .qv-form-error'), 'Please enter your phone number');
    await page.fill('#bind-phone-form [name=phone_number]', '13800138000');
    const reply = page.waitForResponse((r) => r.url().endsWith('/account/signup/verifycode'));
    await page.click('#bind-phone-code');
    const verify = await (await reply).json();
    assert.deepEqual(sent, [{ country: '86', phone_number: '13800138000' }]);
    if (verify.code === 0) {
      await page.waitForFunction(() => $('#bind-phone-code').text() === '60s');
      await page.click('#bind-phone-code', { force: true }).catch(() => {});
      await page.clock.runFor(51000);
      assert.equal(await page.textContent('#bind-phone-code'), '09s');
      await page.clock.runFor(9000);
      assert.equal(await page.textContent('#bind-phone-code'), 'Get code');
      assert.equal(await page.isDisabled('#bind-phone-code'), false);
      assert.equal(sent.length, 1, 'no request while counting down');
    } else {
      assert.equal(await page.textContent('#bind-phone-form .qv-form-error'), verify.msg);
    }
    const binds = [];
    page.on('request', (r) => r.url().endsWith('/account/signup/bindphone') && binds.push(bodyOf(r)));
    await page.fill('#bind-phone-form [name=verify_code]', '123');
    await page.click('#bind-phone-form [type=submit]');
    assert.equal(await page.textContent('#bind-phone-form .qv-form-error'), 'Please enter the 4-character verification code');
    await page.fill('#bind-phone-form [name=verify_code]', '1234');
    const bound = page.waitForResponse((r) => r.url().endsWith('/account/signup/bindphone'));
    await page.click('#bind-phone-form [type=submit]');
    await bound;
    assert.deepEqual(binds, [{ country: '86', phone_number: '13800138000', verify_code: '1234', referee: '' }]);
    await page.context().close();
  });
});

describe('version and problem report', () => {
  test('the version dialogs follow the updater status', async () => {
    const page = await world.page('en-US', 'en_US');
    const answers = [
      { ver: '2.1.0', verLog: '', verUrl: '', status: 0 },
    ];
    await page.route('**/client/ver', (r) => r.fulfill({ body: JSON.stringify(answers.length > 1 ? answers.shift() : answers[0]) }));
    await open(page, 'connect');
    await page.click('#menu-update');
    await page.waitForSelector('#up-to-date-pane', { state: 'visible' });
    assert.match(await page.textContent('#up-to-date-pane'), /latest version 2\.1\.0/);
    await shot(page, 'en_US', 'up-to-date');
    await page.click('#up-to-date-pane .close');

    answers.splice(0, answers.length,
      { ver: '2.2.0', verLog: '<b>faster</b>', verUrl: 'javascript:alert(1)', status: 1 },
      { ver: '2.2.0', verLog: '<b>faster</b>', verUrl: `${STUB}/download/2.2.0`, status: 1 },
      { ver: '2.2.0', verLog: '', verUrl: '', status: 3 },
      { ver: '2.2.0', verLog: '', verUrl: '', status: 4 });
    await page.click('#menu-update');
    await page.waitForSelector('#new-version-pane', { state: 'visible' });
    assert.equal(await page.textContent('#new-version-log'), '<b>faster</b>');
    assert.equal(await page.getAttribute('#new-version-download', 'href'), null);
    await page.waitForFunction((u) => $('#new-version-download').attr('href') === u, `${STUB}/download/2.2.0`);
    assert.equal(await page.getAttribute('#new-version-download', 'rel'), 'noopener noreferrer');
    await shot(page, 'en_US', 'new-version');
    await page.waitForFunction(() => $('#new-version-download').text() === 'Updating…');
    await page.waitForSelector('#up-to-date-pane', { state: 'visible' });
    const asked = [];
    page.on('request', (r) => r.url().endsWith('/client/ver') && asked.push(1));
    await sleep(1500);
    assert.deepEqual(asked, [], 'the polling stops');
    await page.context().close();
  });

  test('a problem report checks its fields and sends the browser', async () => {
    const page = await world.page('en-US', 'en_US');
    await open(page, 'connect');
    await page.click('#menu-report');
    await page.waitForSelector('#report-pane', { state: 'visible' });
    await page.fill('#report-form [name=user_mail]', 'a@b');
    await page.fill('#report-form [name=problem_description]', 'x'.repeat(600));
    assert.equal((await page.inputValue('#report-form [name=problem_description]')).length, 500);
    await page.click('#report-form [type=submit]');
    assert.equal(await page.textContent('#report-form .qv-form-error'), 'Invalid email address');
    await page.fill('#report-form [name=user_mail]', 'walker@quendarvale.test');
    await shot(page, 'en_US', 'report');
    const sent = page.waitForRequest((r) => r.url().endsWith('/problem_report'));
    const answered = page.waitForResponse((r) => r.url().endsWith('/problem_report'));
    await page.click('#report-form [type=submit]');
    const body = bodyOf(await sent);
    const reply = await answered;
    assert.equal(body.problem_type, '无法连接');
    assert.equal(body.user_mail, 'walker@quendarvale.test');
    assert.equal(body.problem_description.length, 500);
    assert.match(body.browser_info, /^Chrome \d+/);
    if (reply.status() === 200) {
      await page.waitForSelector('.qv-toast');
      assert.equal(await page.textContent('.qv-toast'), 'Thank you! Your report has been sent.');
      assert.equal(await page.isVisible('#report-pane'), false);
    } else {
      // A reporter that is busy (or absent) refuses with an HTTP error: the
      // page shows nothing, and the form stays busy.
      assert.equal(reply.status(), 400);
      await sleep(300);
      assert.equal(await page.isVisible('#report-pane'), true);
      assert.equal(await page.$$eval('.qv-toast', (e) => e.length), 0);
      const again = [];
      page.on('request', (r) => r.url().endsWith('/problem_report') && again.push(1));
      await page.click('#report-form [type=submit]');
      await sleep(300);
      assert.deepEqual(again, []);
    }
    await page.context().close();
  });
});

describe('settings', () => {
  test('the proxy-all option posts its state and reloads', async () => {
    const page = await world.page('en-US', 'en_US');
    await open(page, 'settings');
    assert.match(await page.textContent('#http-proxy'), /^127\.0\.0\.1:\d+$/);
    assert.match(await page.textContent('#socks-proxy'), /^127\.0\.0\.1:\d+$/);
    const was = await page.isChecked('#proxy-all-on');
    const target = was ? '#proxy-all-off' : '#proxy-all-on';
    const sent = page.waitForRequest((r) => r.url().endsWith('/settings/options'));
    await Promise.all([page.waitForNavigation(), page.click(target)]);
    assert.deepEqual(bodyOf(await sent), { id: 'proxy-all', state: was ? 0 : 1 });
    await page.waitForFunction(() => window.QV);
    assert.equal(await page.isChecked('#proxy-all-on'), !was);
    await page.click('[data-copy="#feedback-email"]');
    await page.waitForSelector('.qv-toast');
    assert.equal(await page.textContent('.qv-toast'), 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'help@quendarvale.test');
    await page.context().close();
  });

  test('an old Internet Explorer gets the browser warning', async () => {
    const ctx = await world.context('en-US', { userAgent: 'Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)' });
    await ctx.addInitScript(() => localStorage.setItem('lang', 'en_US'));
    const page = await ctx.newPage();
    await open(page, 'connect');
    await page.waitForSelector('#ie-pane', { state: 'visible' });
    assert.equal(await page.getAttribute('#ie-pane .qv-browser-download', 'href'), `${STUB}/browser`);
    const sent = [];
    page.on('request', (r) => r.url().endsWith('/ui_notify/box_close') && sent.push(1));
    await page.click('#ie-pane .qv-close');
    await sleep(300);
    assert.deepEqual(sent, [], 'the third layer notifies nobody');
    await ctx.close();
  });
});

describe('screenshots', () => {
  const dialogs = ['upgrade-pane', 'flow-over-pane', 'login-pane', 'passwd-pane', 'forget-pane', 'bind-pane', 'invite-pane',
    'new-version-pane', 'up-to-date-pane', 'disabled-pane', 'signout-pane', 'paid-pane', 'change-line-pane', 'report-pane',
    'device-limit-pane', 'all-out-pane', 'notice-pane', 'ie-pane', 'renew-pane', 'pac-pane'];

  for (const [locale, lang] of [['zh-CN', 'zh_CN'], ['en-US', 'en_US']]) {
    test(`every page and dialog in ${lang}`, async () => {
      const page = await world.page(locale, lang);
      await open(page, 'language');
      await Promise.all([page.waitForNavigation(), page.click(lang === 'en_US' ? '#lang-en' : '#lang-zh')]);
      await page.waitForFunction(() => window.QV);
      for (const p of ['connect', 'settings', 'language']) {
        await open(page, p);
        await page.evaluate(() => $('.qv-layer').removeClass('qv-layer-open').hide());
        await shot(page, lang, `page-${p}`);
      }
      await open(page, 'connect');
      await page.evaluate(() => clearInterval(QV.poller));
      for (const id of dialogs) {
        await page.evaluate((d) => {
          $('.qv-layer').removeClass('qv-layer-open').hide();
          // The two that load their rows do so as from the sidebar.
          if (d === 'upgrade-pane') QV.openUpgrade();
          else if (d === 'notice-pane') QV.showNotices();
          else QV.open(d);
        }, id);
        if (id === 'upgrade-pane' || id === 'notice-pane') await sleep(500);
        await shot(page, lang, `dialog-${id}`);
      }
      await page.context().close();
    });
  }
});
