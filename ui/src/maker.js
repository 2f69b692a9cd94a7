// The maker's addresses and notice line are chosen when the page is built
// (VITE_VIDLARK_* in the environment or a .env file beside package.json);
// the defaults are placeholders under the reserved example.com domain.
const env = import.meta.env ?? {}

function setting(name, fallback) {
  const value = env[name]
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback
}

export const maker = Object.freeze({
  helpUrl: setting('VITE_VIDLARK_HELP_URL', 'https://vidlark.example.com/help'),
  siteUrl: setting('VITE_VIDLARK_SITE_URL', 'https://vidlark.example.com'),
  supportUrl: setting('VITE_VIDLARK_SUPPORT_URL', 'https://vidlark.example.com/support'),
  email: setting('VITE_VIDLARK_EMAIL', 'support@vidlark.example.com'),
  notice: setting('VITE_VIDLARK_NOTICE', '© 2026 Vidlark Example Studio · 本软件按现状提供，不附带任何担保。'),
})
