// @vitest-environment node
// The built page must load under the content security policy the shell sends: one module script,
// no inline script, the one inline style carrying the nonce placeholder, no eval-like code, and
// the three bindings loaded on demand as chunks of their own.
import { describe, expect, it } from 'vitest'
import { build } from 'vite'
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

function listSources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory()
      ? listSources(join(dir, e.name))
      : /\.(vue|js)$/.test(e.name) && !e.name.endsWith('.test.js')
        ? [join(dir, e.name)]
        : [],
  )
}

const root = fileURLToPath(new URL('..', import.meta.url))

describe('page build', () => {
  it('produces a document and scripts the content security policy admits', async () => {
    const out = mkdtempSync(join(tmpdir(), 'vidlark-page-'))
    try {
      await build({
        root,
        configFile: join(root, 'vite.config.js'),
        logLevel: 'silent',
        build: { outDir: out, emptyOutDir: true },
      })
      const html = readFileSync(join(out, 'index.html'), 'utf8')
      const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)]
      expect(scripts).toHaveLength(1)
      expect(scripts[0][1]).toMatch(/type="module"/)
      expect(scripts[0][1]).toMatch(/src="\/assets\/[^"]+\.js"/)
      expect(scripts[0][2].trim()).toBe('')
      const styles = [...html.matchAll(/<style\b([^>]*)>/g)]
      expect(styles.map((m) => m[1].trim())).toEqual(['nonce="__VIDLARK_STYLE_NONCE__"'])
      expect(html).toMatch(/<html lang="zh-CN">/)
      expect(html).toMatch(/<title>影雀 Vidlark<\/title>/)
      expect(html).not.toMatch(/\son[a-z]+=/i)

      const assets = readdirSync(join(out, 'assets'))
      const js = assets.filter((f) => f.endsWith('.js'))
      expect(assets.filter((f) => f.endsWith('.css'))).toHaveLength(1)
      // Each on-demand binding that the page loads must come out as a chunk of its own and
      // must never be imported statically, which would pull it into the module script.
      const sources = listSources(join(root, 'src')).map((f) => readFileSync(f, 'utf8'))
      for (const name of ['dialog', 'updater', 'process']) {
        const spec = `@/native/${name}.js`
        for (const text of sources) expect(text).not.toMatch(new RegExp(`from\\s+['"]${spec}['"]`))
        if (sources.some((text) => text.includes(`import('${spec}')`))) {
          expect(js.filter((f) => f.startsWith(`${name}-`)), name).toHaveLength(1)
        }
      }
      for (const f of js) {
        const code = readFileSync(join(out, 'assets', f), 'utf8')
        expect(code, f).not.toMatch(/new Function\s*\(|\beval\s*\(/)
      }
    } finally {
      rmSync(out, { recursive: true, force: true })
    }
  }, 60000)
})
