import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The start mark in index.html reaches the screen before the interface's script is parsed: run by the parser,
// the script (a third of a megabyte) would hold the first paint until it had compiled and run. It is fetched at
// once all the same, and run right after the first frame; at once when the page is not visible (a hidden page
// draws no frames), and after a short bound should a frame be withheld.
function script_after_first_frame(): Plugin {
  return {
    name: 'script-after-first-frame',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const tag = /<script type="module" crossorigin src="([^"]+)"><\/script>/;
        const found = html.match(tag);
        if (!found) throw new Error('index.html: the interface script tag was not found');
        const src = JSON.stringify(found[1]);
        // After the first contentful paint where the engine reports paints, else after the next frame.
        const run = `(function () {
  var done = false;
  function run() {
    if (done) return;
    done = true;
    var s = document.createElement('script');
    s.type = 'module';
    s.crossOrigin = '';
    s.src = ${src};
    document.head.appendChild(s);
  }
  if (document.visibilityState === 'hidden') return run();
  setTimeout(run, 250);
  var types = (window.PerformanceObserver && PerformanceObserver.supportedEntryTypes) || [];
  if (types.indexOf('paint') < 0) return requestAnimationFrame(function () { setTimeout(run, 0); });
  new PerformanceObserver(function (list, o) {
    if (!list.getEntriesByName('first-contentful-paint').length) return;
    o.disconnect();
    setTimeout(run, 0);
  }).observe({ type: 'paint', buffered: true });
})();`;
        return html.replace(tag, `<link rel="modulepreload" crossorigin href="${found[1]}">\n    <script>${run.replace(/\n\s*/g, ' ')}</script>`);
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

// The bundle is embedded into the executable: one entry script, a script per screen that loads when the screen is
// first opened, one style sheet, names derived from content only, no source maps, nothing fetched at build time.
export default defineConfig({
  plugins: [react(), script_after_first_frame(), scripts_in_ascii()],
  base: '/',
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
