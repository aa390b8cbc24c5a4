// Test web application for the local preview: reads the server's settings,
// loads the build's manifest, shows the navigation of the default locale and
// the text of the chosen page, and reloads when the reload stream sends an
// event.
"use strict";

let staticRoot = "";
let pages = [];  // navigation nodes with a page, in display order

function showStatus(text) {
  document.getElementById("status").textContent = text;
}

async function fetchJSON(url) {
  const response = await fetch(url, { cache: "no-store" });
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.json();
}

function renderNode(node) {
  const item = document.createElement("li");
  if (node.resource) {
    const link = document.createElement("a");
    link.href = "#" + node.path;
    link.textContent = node.title || node.path;
    link.dataset.path = node.path;
    item.appendChild(link);
    pages.push(node);
  } else {
    item.textContent = "(folder not available)";
  }
  const children = node.navigation || [];
  if (children.length > 0) {
    const list = document.createElement("ul");
    for (const child of children) list.appendChild(renderNode(child));
    item.appendChild(list);
  }
  return item;
}

async function showChosenPage() {
  const wanted = decodeURIComponent(location.hash.slice(1));
  const node = pages.find((p) => p.path === wanted) || pages[0];
  if (!node) return;
  for (const link of document.querySelectorAll("nav a")) {
    link.classList.toggle("current", link.dataset.path === node.path);
  }
  document.getElementById("title").textContent = node.title;
  const response = await fetch(staticRoot + encodeURI(node.resource), { cache: "no-store" });
  document.getElementById("page").textContent = response.ok
    ? await response.text()
    : `Could not load ${node.resource}: ${response.status}`;
}

function listenForReloads(url) {
  const stream = new EventSource(url);
  stream.onmessage = () => location.reload();
}

async function main() {
  const settings = await fetchJSON("/settings.json");
  const base = settings.baseUrl || "";
  staticRoot = base + settings.endpoints.static;
  listenForReloads(base + settings.endpoints.reload);

  const manifest = await fetchJSON(staticRoot + "/manifest.json");
  const locale = manifest.defaultLocaleCode;
  const root = (manifest.content || {})[locale];
  const nav = document.getElementById("navigation");
  if (!root) {
    showStatus(`No navigation for the default locale "${locale}".`);
    return;
  }
  const list = document.createElement("ul");
  list.appendChild(renderNode(root));
  nav.appendChild(list);
  window.addEventListener("hashchange", () => showChosenPage().catch((e) => showStatus(e.message)));
  await showChosenPage();
}

main().catch((e) => showStatus(`The preview could not be loaded: ${e.message}`));
