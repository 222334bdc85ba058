// Walks the web page as a user, in Debian's headless chromium driven by Playwright:
// the login (a wrong password first), two cameras live, an event of camera 1 opened, its
// movie played to the end and sought, camera 2's detection paused with no new event
// while it is, a setting refused with the option table's message and one taken, the
// logout; then the same page at a phone's width. Screenshots go to SHOTS.
//
//   node walk.mjs            (environment: KESTAL_URL, KESTAL_USER, KESTAL_PASS, SHOTS,
//                             WALK=full|tls, SPKI for a test certificate's hash)
import { mkdirSync } from 'node:fs';
import { chromium } from 'playwright-core';

const url = process.env.KESTAL_URL;
const user = process.env.KESTAL_USER;
const pass = process.env.KESTAL_PASS;
const shots = process.env.SHOTS;
const walk = process.env.WALK || 'full';
mkdirSync(shots, { recursive: true });

const args = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
              '--autoplay-policy=no-user-gesture-required'];
if (process.env.SPKI) args.push(`--ignore-certificate-errors-spki-list=${process.env.SPKI}`);

let failed = false;
function check(ok, what) {
  console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
  if (!ok) failed = true;
  return ok;
}

async function logIn(page, password) {
  await page.fill('#login-user', user);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
}

// Both cameras' cards with a live picture that has frames.
async function seeLive(page) {
  await page.waitForSelector('#grid article.camera', { timeout: 10000 });
  const cards = await page.locator('#grid article.camera').count();
  check(cards === 2, `the grid shows two cameras (${cards})`);
  const live = await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#grid img.live-img')];
    return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, null, { timeout: 15000 }).then(() => true, () => false);
  check(live, 'both cameras are live (their MJPEG pictures have frames)');
}

// The API as the page's session sees it.
const apiJson = (page, path) => page.evaluate(async (p) => (await fetch(p)).json(), path);

async function desktop(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  await page.goto(url);
  await page.waitForSelector('#login-form', { state: 'visible' });
  check(await page.isVisible('#login-form'), 'the page asks for the login');
  await page.screenshot({ path: `${shots}/01-login.png` });

  await logIn(page, 'wrong');
  await page.waitForFunction(() => document.getElementById('login-message').textContent !== '');
  check((await page.textContent('#login-message')).includes('Wrong user or password'),
        'a wrong password is refused on the form');
  await page.screenshot({ path: `${shots}/02-login-wrong.png` });

  await logIn(page, pass);
  await seeLive(page);
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'kestal_session');
  check(session && session.httpOnly && session.sameSite === 'Strict' &&
        session.secure === url.startsWith('https:'),
        `the session cookie is HttpOnly, SameSite=Strict, Secure over TLS only (${JSON.stringify(session)})`);
  await page.screenshot({ path: `${shots}/03-cameras.png` });
  if (walk === 'tls') {
    // A movie of the first walk, whole over TLS (the file's bytes go through TLS a
    // part at a time).
    const got = await page.evaluate(async () => {
      const list = await (await fetch('/api/v1/events?camera=1&limit=50')).json();
      // An event that has ended, whose movie is closed: an open one still grows.
      for (const e of list.events.filter((x) => x.movie && x.end)) {
        const files = (await (await fetch(`/api/v1/events/${e.id}`)).json()).files;
        const movie = files.find((f) => f.type === 'movie' && f.closed);
        if (!movie) continue;
        const body = await (await fetch(e.movie)).arrayBuffer();
        return { size: movie.size, got: body.byteLength };
      }
      return { error: 'no ended event with a closed movie' };
    });
    check(got.size > 0 && got.got === got.size, `a movie comes whole over TLS (${JSON.stringify(got)})`);
    return { context, page, errors };
  }

  // An event of camera 1 with its movie, once it has ended.
  await page.click('#grid article[data-camera="1"] a.events-link');
  const ended = await page.waitForFunction(() =>
    [...document.querySelectorAll('#events li .what')].some((w) => /, \d+ s, .*movie/.test(w.textContent)),
  null, { timeout: 90000, polling: 500 }).then(() => true, () => false);
  check(ended, 'camera 1 shows an event that has ended, with a movie');
  await page.waitForFunction(() => [...document.querySelectorAll('#events img')].some((i) => i.complete && i.naturalWidth > 0),
    null, { timeout: 10000 }).catch(() => {});
  await page.screenshot({ path: `${shots}/04-events.png` });
  // The filter by day: today has the events, the day before none.
  const day = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const yesterday = new Date(Date.now() - 86400000);
  await page.fill('#day', day(yesterday));
  await page.waitForFunction(() => document.getElementById('events-message').textContent === 'No events on that day.');
  check(await page.locator('#events li').count() === 0, 'the day before shows no events');
  await page.fill('#day', day(new Date()));
  await page.waitForFunction(() => document.querySelectorAll('#events li').length > 0, null, { timeout: 10000 })
    .catch(() => {});
  check(await page.locator('#events li').count() > 0, 'today shows the events');
  const first = page.locator('#events li').filter({ hasText: /, \d+ s, .*movie/ }).first();
  await first.locator('a').click();
  await page.waitForSelector('#player', { state: 'visible' });
  const played = await page.evaluate(() => new Promise((resolve) => {
    const v = document.getElementById('player');
    v.muted = true;
    const t = setTimeout(() => resolve({ ended: false, time: v.currentTime, duration: v.duration,
                                         error: v.error && v.error.message }), 60000);
    v.addEventListener('ended', () => { clearTimeout(t); resolve({ ended: true, time: v.currentTime, duration: v.duration }); });
    v.playbackRate = 4;
    v.play().catch((e) => { clearTimeout(t); resolve({ ended: false, error: String(e) }); });
  }));
  check(played.ended && played.duration > 0.5, `the event's movie plays to its end (${JSON.stringify(played)})`);
  const sought = await page.evaluate(() => new Promise((resolve) => {
    const v = document.getElementById('player');
    const to = v.duration / 2;
    const t = setTimeout(() => resolve({ ok: false, time: v.currentTime }), 10000);
    v.addEventListener('seeked', () => { clearTimeout(t); resolve({ ok: Math.abs(v.currentTime - to) < 0.5, time: v.currentTime, to }); }, { once: true });
    v.currentTime = to;
  }));
  check(sought.ok, `the movie seeks to its middle (${JSON.stringify(sought)})`);
  const files = await page.locator('#event-files a[download]').count();
  check(files >= 2, `the event lists its files for download (${files})`);
  await page.screenshot({ path: `${shots}/05-event.png` });

  // Camera 2 paused: no event starts while it is, though its box moves on.
  await page.click('#nav-cameras');
  await page.waitForSelector('#grid article[data-camera="2"] button.detection');
  await page.click('#grid article[data-camera="2"] button.detection');
  await page.waitForFunction(() => document.querySelector('#grid article[data-camera="2"] button.detection')
    .textContent === 'Resume detection', null, { timeout: 10000 });
  const paused = await apiJson(page, '/api/v1/cameras/2');
  check(paused.detection === 'paused', `camera 2's detection is paused (${paused.detection})`);
  await page.screenshot({ path: `${shots}/06-paused.png` });
  await page.click('#grid article[data-camera="1"] button.snapshot');
  await page.locator('#grid article[data-camera="1"] .message.ok').waitFor({ timeout: 10000 });
  check((await page.textContent('#grid article[data-camera="1"] .message')) === 'Snapshot taken.', 'a snapshot is asked for');
  const since = Math.floor(Date.now() / 1000) + 1;
  await page.waitForTimeout(15000); // more than one round of the camera's moving box
  const during = await apiJson(page, `/api/v1/events?camera=2&from=${since}`);
  check(during.events && during.events.length === 0,
        `no new event of camera 2 while it is paused (${during.events && during.events.length})`);
  await page.click('#grid article[data-camera="2"] button.detection');
  await page.waitForFunction(() => document.querySelector('#grid article[data-camera="2"] button.detection')
    .textContent === 'Pause detection', null, { timeout: 10000 });

  // A setting: a bad value gets the option table's message; a good one is taken.
  await page.click('#nav-settings');
  await page.waitForSelector('#options .option');
  await page.selectOption('#settings-of', 'cameras/1/options');
  await page.waitForSelector('#options [data-option="threshold"]');
  await page.fill('#settings-filter', 'threshold');
  const row = page.locator('#options [data-option="threshold"]');
  await row.locator('input.value').fill('many');
  await row.locator('button.set').click();
  await row.locator('.message').filter({ hasText: /./ }).waitFor();
  const bad = await row.locator('.message').textContent();
  check(/threshold/.test(bad) && /many/.test(bad), `a bad threshold is refused with the check's message (${bad})`);
  await page.screenshot({ path: `${shots}/07-settings-bad.png` });
  await row.locator('input.value').fill('350');
  await row.locator('button.set').click();
  await row.locator('.message.ok').waitFor();
  const good = await row.locator('.message').textContent();
  check(/threshold = 350/.test(good) && /written/.test(good), `a good threshold is taken, and says a write makes it last (${good})`);
  const now = await apiJson(page, '/api/v1/cameras/1/options');
  check(now.options.find((o) => o.name === 'threshold').value === '350', 'the API reads the new threshold back');
  await page.fill('#settings-filter', 'webcontrol_authentication');
  const secret = await page.locator('#options [data-option="webcontrol_authentication"] input.value').inputValue().catch(() => '');
  await page.selectOption('#settings-of', 'options');
  await page.waitForSelector('#options [data-option="webcontrol_authentication"]');
  const masked = await page.locator('#options [data-option="webcontrol_authentication"] input.value').inputValue();
  check(masked === '********' && secret !== pass, `the login is shown masked (${masked})`);
  await page.fill('#settings-filter', 'tls');
  await page.screenshot({ path: `${shots}/08-settings-tls.png` });
  return { context, page, errors };
}

async function logOut(page) {
  await page.click('#logout');
  await page.waitForSelector('#login-form', { state: 'visible' });
  const after = await page.evaluate(async () => (await fetch('/api/v1/cameras')).status);
  check(after === 401, `after the logout the API wants the login again (${after})`);
}

async function phone(browser) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true,
                                             hasTouch: true, deviceScaleFactor: 2 });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForSelector('#login-form', { state: 'visible' });
  await page.screenshot({ path: `${shots}/10-phone-login.png` });
  await logIn(page, pass);
  await seeLive(page);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  check(wide <= 390, `nothing is wider than the phone (${wide})`);
  await page.screenshot({ path: `${shots}/11-phone-cameras.png`, fullPage: true });
  await page.click('#grid article[data-camera="1"] a.events-link');
  await page.waitForSelector('#events li');
  await page.screenshot({ path: `${shots}/12-phone-events.png` });
  await page.click('#nav-settings');
  await page.waitForSelector('#options .option');
  await page.fill('#settings-filter', 'event_gap');
  const wideSettings = await page.evaluate(() => document.documentElement.scrollWidth);
  check(wideSettings <= 390, `the settings fit the phone (${wideSettings})`);
  await page.screenshot({ path: `${shots}/13-phone-settings.png` });
  await logOut(page);
  await context.close();
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
try {
  const { context, page, errors } = await desktop(browser);
  await logOut(page);
  await page.screenshot({ path: `${shots}/09-logged-out.png` });
  check(errors.length === 0, `no script errors (${errors.join('; ')})`);
  await context.close();
  if (walk === 'full') await phone(browser);
} catch (e) {
  check(false, `the walk went through: ${e.stack || e}`);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
