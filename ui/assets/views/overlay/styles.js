// Adds a view's own stylesheet to the page once. The file lives under
// /assets/ like every other style, so the page's content policy allows it.
export function useStylesheet(doc, href) {
  const head = doc.head || doc.documentElement;
  for (const link of head.querySelectorAll('link[rel="stylesheet"]')) {
    if (link.getAttribute('href') === href) return link;
  }
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = href;
  head.appendChild(link);
  return link;
}
