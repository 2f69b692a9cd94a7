import { afterEach, describe, expect, it, vi } from 'vitest'

const names = ['VITE_VIDLARK_HELP_URL', 'VITE_VIDLARK_SITE_URL', 'VITE_VIDLARK_SUPPORT_URL', 'VITE_VIDLARK_EMAIL', 'VITE_VIDLARK_NOTICE']

async function loadWith(values) {
  for (const name of names) vi.stubEnv(name, values[name] ?? '')
  vi.resetModules()
  return (await import('./maker.js')).maker
}

afterEach(() => {
  vi.unstubAllEnvs()
})

describe('maker build settings', () => {
  it('falls back to placeholder addresses when a setting is empty or blank', async () => {
    const maker = await loadWith({ VITE_VIDLARK_EMAIL: '   ' })
    for (const url of [maker.helpUrl, maker.siteUrl, maker.supportUrl]) {
      expect(new URL(url).protocol).toBe('https:')
      expect(new URL(url).hostname.endsWith('.example.com')).toBe(true)
    }
    expect(maker.email).toMatch(/^[^@\s]+@[^@\s]+\.example\.com$/)
    expect(maker.notice).not.toBe('')
  })

  it('takes each setting given at build time, trimmed', async () => {
    const maker = await loadWith({
      VITE_VIDLARK_HELP_URL: 'https://docs.test/help',
      VITE_VIDLARK_SITE_URL: ' https://www.test ',
      VITE_VIDLARK_SUPPORT_URL: 'https://www.test/support',
      VITE_VIDLARK_EMAIL: 'team@www.test',
      VITE_VIDLARK_NOTICE: '© Test',
    })
    expect({ ...maker }).toEqual({
      helpUrl: 'https://docs.test/help',
      siteUrl: 'https://www.test',
      supportUrl: 'https://www.test/support',
      email: 'team@www.test',
      notice: '© Test',
    })
  })
})
