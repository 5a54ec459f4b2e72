// Lays out dist/, the folder a broker's http_dir serves. mosquitto sends
// files without a Content-Type, and browsers load ES modules only with a
// JavaScript one, so the modules go out as one classic script, console.js.
// Served by a server that sends types, console/ itself works as well.
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const dist = join(root, 'dist');
const leaflet = join(root, 'node_modules/leaflet/dist');

rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, 'vendor/leaflet'), { recursive: true });
await build({
  entryPoints: [join(root, 'src/main.js')],
  bundle: true,
  format: 'iife',
  target: 'es2022',
  minify: true,
  sourcemap: 'linked',
  legalComments: 'eof',
  outfile: join(dist, 'console.js'),
  logLevel: 'warning',
});

function replaceOnce(text, from, to) {
  if (!text.includes(from)) throw new Error(`index.html no longer holds ${from}`);
  return text.replace(from, to);
}
let html = readFileSync(join(root, 'index.html'), 'utf8');
html = replaceOnce(html, '<script type="module" src="src/main.js"></script>', '<script defer src="console.js"></script>');
html = replaceOnce(html, 'href="node_modules/leaflet/dist/leaflet.css"', 'href="vendor/leaflet/leaflet.css"');
writeFileSync(join(dist, 'index.html'), html);
for (const file of ['style.css', 'profile.json']) cpSync(join(root, file), join(dist, file));
cpSync(join(leaflet, 'leaflet.css'), join(dist, 'vendor/leaflet/leaflet.css'));
cpSync(join(leaflet, 'images'), join(dist, 'vendor/leaflet/images'), { recursive: true });
