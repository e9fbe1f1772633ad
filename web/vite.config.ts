import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The start mark in index.html reaches the screen before the interface's script runs: run by the parser, the
// script (the framework and the frame) would hold the first paint until it had compiled and run. The entry script
// is small and runs at once (it opens the bridge with the first screen's calls and starts the interface after the first paint);
// the interface's chunks are fetched and compiled from the start all the same, named here for the engine to
// preload. They come last in the head, after the style sheet: the start mark's paint waits for the sheet, while the
// chunks are needed only after that paint (behind them the sheet was the seventh request on six connections).
function preload_interface(): Plugin {
  return {
    name: 'preload-interface',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const chunks = Object.values(ctx.bundle ?? {}).filter((f) => f.type === 'chunk');
        const start = chunks.find((c) => c.type === 'chunk' && c.facadeModuleId?.endsWith('/src/start.tsx'));
        if (!start || start.type !== 'chunk') throw new Error('index.html: the interface chunk was not found');
        // The sheet's link is in the head by now, so the preloads go behind it.
        const sheet = html.indexOf('<link rel="stylesheet"');
        if (sheet < 0 || html.indexOf('</head>') < sheet)
          throw new Error('index.html: the style sheet link is not in the head');
        // Both first screens' code: a fresh state folder opens on the wizard, a configured one on the frame.
        const first = ['/src/wizard.tsx', '/src/App.tsx'].map((name) => {
          const chunk = chunks.find((c) => c.type === 'chunk' && c.facadeModuleId?.endsWith(name));
          if (!chunk || chunk.type !== 'chunk') throw new Error(`index.html: the chunk of ${name} was not found`);
          return chunk;
        });
        const files = [
          ...new Set([start.fileName, ...start.imports, ...first.flatMap((c) => [c.fileName, ...c.imports])]),
        ].filter((f) => !f.startsWith('assets/index-'));
        const links = files.map((f) => `<link rel="modulepreload" crossorigin href="/${f}">`).join('\n    ');
        return html.replace('</head>', () => `  ${links}\n  </head>`);
      },
    },
  };
}

// WebKit keeps a script's text as 8-bit characters while all of them fit Latin-1 and as 16-bit ones otherwise: a
// single Russian letter doubled the entry script in memory, and the engine's work on it with it (about 0.7 MB more in
// the window's web process). So the scripts are written in ASCII (output.charset below: every other character as
// its escape, which reads back as the same character), and the build refuses a script that is not.
function scripts_in_ascii(): Plugin {
  return {
    name: 'scripts-in-ascii',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === 'chunk' && /[^\x00-\x7f]/.test(file.code)) {
          throw new Error(`${file.fileName}: the script has characters past ASCII`);
        }
      }
    },
  };
}

// The bundle is embedded into the executable: a small entry script, the framework's script, the wizard's and the
// frame's, a script per screen that loads when the screen is first opened, one style sheet, names derived from content
// only, no source maps, nothing fetched at build time.
export default defineConfig({
  plugins: [react(), preload_interface(), scripts_in_ascii()],
  base: '/',
  // The interface runs on a small framework with the same component interface as the one its code is written
  // against (a fraction of the size to fetch, compile and keep); the type checker still reads that one's types.
  resolve: {
    alias: [
      { find: /^react-dom\/client$/, replacement: 'preact/compat/client' },
      { find: /^react-dom\/server$/, replacement: 'preact/compat/server' },
      { find: /^react-dom$/, replacement: 'preact/compat' },
      { find: /^react\/jsx-(dev-)?runtime$/, replacement: 'preact/compat/jsx-runtime' },
      { find: /^react$/, replacement: 'preact/compat' },
    ],
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    sourcemap: false,
    modulePreload: false,
    reportCompressedSize: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
        charset: 'ascii',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
