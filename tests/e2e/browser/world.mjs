// The world the dashboard's browser tests run in: the fake proxy service,
// the fake control service (with its registry, fixed answers for the
// service data the pages show, and a side door to change answers), the
// client quendarvale-local with a HOME, temporary and application-data
// folder of its own, and Debian's chromium driven by playwright-core.
// Every request the pages make outside loopback is aborted; the support
// widget, the payment page and the other outside pages are local stubs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const buildDir = process.env.QV_BUILD_DIR;
export const sourceDir = process.env.QV_SOURCE_DIR;
if (!buildDir || !sourceDir) throw new Error('QV_BUILD_DIR and QV_SOURCE_DIR must name the build and source trees');

const CONTROL = '127.0.0.1:28101';
const ADMIN = '127.0.0.1:28108';
// Outside pages (support widget, payment, downloads) are served by the
// tests' route handler under this loopback address; nothing listens there.
export const STUB = 'http://127.0.0.1:28107';

export const artifactsDir = path.join(buildDir, 'browser-artifacts');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until fn() gives a true value, at most `ms`.
export async function until(fn, ms = 15000, what = 'condition', world = undefined) {
  const end = Date.now() + ms;
  for (;;) {
    if (world && world.died) throw new Error(world.died);
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// What the service answers beyond the registry: devices, notices (one of
// them holding markup and a script address), plans, payment and settings.
export const MARKUP_TITLE = '<img src=x onerror="window.__injected=1">Maintenance <b>tonight</b>';
export const NOTICE_LINK = `${STUB}/notice/1`;
export const PAY_URL = `${STUB}/pay/order-1`;
export const SERVER = { icon: 'jp', location: 'Tokyo' };
// Every account starts with this much free traffic.
export const FREE_FLOW = 300 * 1048576;

const globalConfig = {
  free_flow: 500,
  gift_flow: 100,
  gift_time: 3,
  renew_interval: 7,
  feedback_email: 'help@quendarvale.test',
  mobile_download_url: `${STUB}/mobile`,
  common_problem_url: `${STUB}/faq`,
  proxy_rate_limit: 10240,
  proxy_rate_pro: 1048576,
  tutorial_link: `${STUB}/tutorial`,
  network_very_slow_link: `${STUB}/slow`,
  device_limit: 3,
  bind_dialog_time: 10,
};
const notices = {
  bulletins: [
    {
      id: 1,
      title: MARKUP_TITLE,
      title_en: MARKUP_TITLE,
      content: '<script>window.__injected=2</script>今晚维护',
      content_en: '<script>window.__injected=2</script>Maintenance tonight',
      link: NOTICE_LINK,
      created_at: '2026-12-20T10:00:00+08:00',
    },
    {
      id: 2,
      title: '脚本链接',
      title_en: 'Script link',
      content: '不可打开',
      content_en: 'must not open',
      link: 'javascript:window.__injected=3',
      created_at: '2026-12-19T09:30:00+08:00',
    },
  ],
};
const plans = {
  plans: [
    { id: 11, no_name: '月付', no_name_en: 'Monthly', name: '一个月', name_en: 'One month', cur_price: 2000, ori_price: 3990, plan_day: 30, note: '<i>热销</i>', note_en: '<i>popular</i>', hot: 1 },
    { id: 12, no_name: '年付', no_name_en: 'Yearly', name: '一年', name_en: 'One year', cur_price: 19900, ori_price: 29900, plan_day: 365, note: '', note_en: '', hot: 0 },
  ],
};
// The client's own device registers first and so gets "dc-1".
export const devices = {
  devices: [
    { ctrl_cookie: 'dc-1', dev_name: 'this-desk' },
    { ctrl_cookie: 'dc-90', dev_name: '<b>laptop</b>' },
    { ctrl_cookie: 'dc-91', dev_name: 'phone' },
  ],
};

function ok(data) {
  return 'ok:' + JSON.stringify(data);
}

export class World {
  constructor(name) {
    this.name = name;
    this.children = [];
    // The folders of earlier runs go; the last run's stays for its logs.
    for (const old of fs.readdirSync(buildDir)) {
      if (old.startsWith(`browser-${name}-`)) fs.rmSync(path.join(buildDir, old), { recursive: true, force: true });
    }
    this.work = fs.mkdtempSync(path.join(buildDir, `browser-${name}-`));
    for (const d of ['home', 'tmp', 'appdata', 'config', 'bin']) fs.mkdirSync(path.join(this.work, d), { mode: 0o700 });
    // The client opens its dashboard with xdg-open: record, never open.
    const opener = path.join(this.work, 'bin', 'xdg-open');
    fs.writeFileSync(opener, `#!/bin/sh\necho "$1" >> "${path.join(this.work, 'opened.txt')}"\n`, { mode: 0o755 });
    this.aborted = [];
  }

  file(...p) {
    return path.join(this.work, ...p);
  }

  start(cmd, args, env = {}) {
    const logFile = this.file(path.basename(cmd) + '.log');
    const log = fs.openSync(logFile, 'a');
    const child = spawn(cmd, args, { stdio: ['ignore', log, log], env: { ...process.env, ...env } });
    fs.closeSync(log);
    // A program that ends while the world is up ends the waits at once.
    child.once('exit', (code, signal) => {
      if (!this.stopping) this.died = `${path.basename(cmd)} ended (${code ?? signal}): ${fs.readFileSync(logFile, 'utf8').slice(-600)}`;
    });
    this.children.push(child);
    return child;
  }

  async up() {
    const ca = path.join(buildDir, 'local-profile', 'ca.crt');
    const key = path.join(buildDir, 'local-profile', 'ca.key');
    const cookies = [];
    for (let n = 1; n <= 20; n++) cookies.push('--cookie', `uc-${n}`, '--cookie', `dc-${n}`);
    this.start(path.join(buildDir, 'fake_proxy'), [
      '--ca-cert', ca, '--ca-key', key, '--list-out', this.file('servers.json'), ...cookies,
      '--server', 'proxy1.quendarvale.test',
    ]);
    await until(() => fs.existsSync(this.file('servers.json')) && fs.statSync(this.file('servers.json')).size > 0, 15000, 'fake_proxy', this);
    // The server as the service describes it: a flag and a place.
    const list = JSON.parse(fs.readFileSync(this.file('servers.json'), 'utf8'));
    Object.assign(list.Servers[0], SERVER);
    fs.writeFileSync(this.file('servers.json'), JSON.stringify(list));

    const on = {
      '/director/global/config': ok(globalConfig),
      '/director/bulletin/list': ok(notices),
      '/director/plan/list': ok(plans),
      '/director/payment/alipay': ok({ url: PAY_URL, order_info: '', provider: 'stripe' }),
      '/director/device/list': ok(devices),
      '/director/device/logout': 'nulldata',
      '/director/device/logoutbyusername': 'nulldata',
      '/director/report/problem': 'nulldata',
      '/director/latest_qrcode_url': ok({ qr_code_url: `${STUB}/share` }),
    };
    const onArgs = [];
    for (const [p, s] of Object.entries(on)) onArgs.push('--on', `${p}=${s}`);
    this.start(path.join(buildDir, 'fake_control'), [
      '--listen', CONTROL, '--https', '--service-host', 'director.quendarvale.test', '--ca-cert', ca, '--ca-key', key,
      '--registry', '--free-flow', String(FREE_FLOW), '--server-list', this.file('servers.json'), '--admin', ADMIN, ...onArgs,
    ]);
    await until(() => this.adminReady(), 15000, 'fake_control', this);

    const tmp = this.file('tmp');
    this.client = this.start(path.join(buildDir, 'quendarvale-local'), ['-cmd'], {
      HOME: this.file('home'),
      TMPDIR: tmp,
      APPDATA: this.file('appdata'),
      XDG_CONFIG_HOME: this.file('config'),
      GSETTINGS_BACKEND: 'keyfile',
      PROCESSOR_ARCHITECTURE: 'AMD64',
      PATH: `${this.file('bin')}:/usr/bin:/bin`,
    });
    const instance = path.join(tmp, 'quendarvale-release');
    this.base = (await until(() => fs.existsSync(instance) && fs.readFileSync(instance, 'utf8').trim(), 30000, 'the dashboard address', this));
    if (!this.base.endsWith('/')) this.base += '/';

    this.browser = await chromium.launch({
      executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-background-networking',
        '--disable-component-update',
        '--no-first-run',
        // Belt and braces beside the route handler: nothing leaves loopback.
        '--proxy-server=http://127.0.0.1:9',
        '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost',
      ],
    });
  }

  async adminReady() {
    try {
      await this.admin('GET', '/requests?path=/none');
      return true;
    } catch (e) {
      return false;
    }
  }

  // The fake control service's side door.
  admin(method, p, body = '') {
    return new Promise((resolve, reject) => {
      const req = http.request(`http://${ADMIN}${p}`, { method }, (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`${p}: ${res.statusCode} ${text}`))));
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  // Makes a control path answer with a scenario ("code:1009", "ok:{...}").
  answer(p, scenario) {
    return this.admin('POST', '/on', `${p}=${scenario}`);
  }
  restore(p) {
    return this.admin('POST', '/off', p);
  }
  async received(p) {
    return JSON.parse(await this.admin('GET', `/requests?path=${p}`));
  }

  // A browser context with the given language; every request outside
  // loopback is aborted and recorded, the stubs answer for outside pages.
  async context(locale = 'zh-CN', options = {}) {
    const ctx = await this.browser.newContext({ locale, viewport: { width: 1280, height: 860 }, ...options });
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(this.base).origin });
    this.widgetCalls = [];
    await ctx.route('**/*', (route) => {
      const url = new URL(route.request().url());
      const loopback = url.hostname === 'localhost' || url.hostname === '127.0.0.1';
      if (!loopback || (url.protocol !== 'http:' && url.protocol !== 'https:')) {
        this.aborted.push(url.href);
        return route.abort();
      }
      if (url.origin === STUB) return route.fulfill(stubReply(url));
      return route.continue();
    });
    return ctx;
  }

  // A page in a new context; with lang, "lang" is stored as after a first
  // visit. The notice pop-up stays away unless asked for: it covers the page.
  async page(locale = 'zh-CN', lang = undefined, { notices = false } = {}) {
    const ctx = await this.context(locale);
    if (lang) {
      await ctx.addInitScript((l) => {
        if (!window.localStorage.getItem('lang')) window.localStorage.setItem('lang', l);
      }, lang);
    }
    const page = await ctx.newPage();
    if (!notices) {
      await page.route(/\/notices\/need_popup$/, (r) =>
        r.fulfill({ contentType: 'application/json', body: '{"code":0,"msg":"","data":{"need_popup":false,"notices":null}}' }));
    }
    page.on('dialog', (d) => {
      (page.alerts = page.alerts || []).push(d.message());
      d.dismiss().catch(() => {});
    });
    return page;
  }

  async down() {
    this.stopping = true;
    if (this.browser) await this.browser.close().catch(() => {});
    for (const child of this.children.reverse()) {
      if (child.exitCode !== null) continue;
      child.kill('SIGTERM');
      const gone = await Promise.race([new Promise((r) => child.once('exit', () => r(true))), sleep(5000).then(() => false)]);
      if (!gone) child.kill('SIGKILL');
    }
  }
}

// The support widget stub records its calls in window.__zE; the other stub
// pages are plain text naming their address.
function stubReply(url) {
  if (url.pathname === '/ekr/snippet.js') {
    return {
      status: 200,
      contentType: 'text/javascript',
      body:
        'window.__zE = [];' +
        'window.zE = function () { window.__zE.push(Array.prototype.slice.call(arguments).map(function (a) {' +
        ' return typeof a === "function" ? "fn" : a; })); };',
    };
  }
  return { status: 200, contentType: 'text/html', body: `<!DOCTYPE html><title>stub</title><p>stub page ${url.pathname}</p>` };
}

// Screenshots kept under the build tree as test artefacts.
export async function shot(page, lang, name) {
  const dir = path.join(artifactsDir, lang);
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}
