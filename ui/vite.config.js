import { existsSync } from 'node:fs'
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The page is served from an embedded table under a strict content security policy:
// templates are compiled here (the runtime-only build of Vue is used), nothing relies on
// eval, and the document carries no inline script. The folder picker, updater and
// relaunch bindings are imported on demand and so stay chunks of their own.
const src = fileURLToPath(new URL('./src', import.meta.url))
// The native bridge lives in src/native/; a build made before it is present uses stand-ins.
const nativeStandIn = existsSync(`${src}/native/core.js`)
  ? []
  : [{ find: /^@\/native\//, replacement: fileURLToPath(new URL('./stubs/native/', import.meta.url)) }]

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  plugins: [vue()],
  resolve: {
    alias: [...nativeStandIn, { find: '@', replacement: src }],
  },
  define: {
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2020',
    // The preload helper would otherwise inject a polyfill and <link> tags at run time.
    modulePreload: { polyfill: false },
    // Keep every asset a file of its own: data: URLs for scripts are not allowed by the policy.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
  },
})
