// Browser tests of the web UI against Debian's chromium; the program's
// fixtures and paths come from the ctest entry (see desktop/CMakeLists.txt).
const { defineConfig } = require('@playwright/test');
const path = require('path');

const output = process.env.KIV_UI_OUTPUT || path.join(__dirname, 'test-results');

module.exports = defineConfig({
  testDir: './tests',
  outputDir: path.join(output, 'results'),
  timeout: 60000,
  expect: { timeout: 15000 },
  workers: 2,
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    viewport: { width: 1100, height: 760 },
    launchOptions: {
      executablePath: process.env.KIV_CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu'],
    },
  },
});
