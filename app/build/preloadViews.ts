// The main page imports its view bundle only once the bootstrap has chosen the data source (the
// bundle starts the store's first load as it runs), so its fetch would wait for the entry module
// and the data source module first. The build names the bundle, its imports and its style sheet
// in index.html for an early fetch: a modulepreload fetches and compiles a module without
// running it. The style sheet is linked as one: the bundle's loader then finds it in place and
// does not wait for a load event of its own, which would queue behind the tasks of a large
// answer arriving (the first load is already under way) and hold the first frame back for them.
import type { Plugin } from 'vite';

interface BundledChunk {
  type: 'chunk';
  fileName: string;
  facadeModuleId?: string | null;
  imports: string[];
  viteMetadata?: { importedCss: Set<string> };
}

type HtmlTag = { tag: 'link'; attrs: Record<string, string | boolean>; injectTo: 'head' };

export function preloadViews(page: string, module: string): Plugin {
  return {
    name: 'talvero-preload-views',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith(page)) return html;
        const views = Object.values(ctx.bundle).find(
          (item): item is BundledChunk & (typeof ctx.bundle)[string] =>
            item.type === 'chunk' && (item as BundledChunk).facadeModuleId?.endsWith(module) === true,
        ) as BundledChunk | undefined;
        if (!views) throw new Error(`no chunk for ${module}`);
        const tags: HtmlTag[] = [];
        for (const file of [views.fileName, ...views.imports]) {
          if (html.includes(`/${file}"`)) continue;
          tags.push({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${file}` }, injectTo: 'head' });
        }
        for (const css of views.viteMetadata?.importedCss ?? []) {
          tags.push({ tag: 'link', attrs: { rel: 'stylesheet', crossorigin: true, href: `/${css}` }, injectTo: 'head' });
        }
        return { html, tags };
      },
    },
  };
}
