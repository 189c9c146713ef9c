// Placeholder page: shows what the controller reports about itself and its
// built-in hand models.

async function getData(path) {
  const res = await fetch(path, { headers: { Accept: "application/json" } });
  const body = await res.json();
  if (!res.ok || body.code !== 0) {
    throw new Error(body.message || `HTTP ${res.status}`);
  }
  return body.data;
}

function text(tag, className, content) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  el.textContent = content;
  return el;
}

async function showController() {
  const el = document.getElementById("controller");
  try {
    const info = await getData("/api/controller/info");
    const parts = [];
    if (info.name) parts.push(info.name);
    parts.push(`版本 ${info.version}`);
    parts.push(`API ${info.apiVersion}`);
    parts.push(info.secure ? "HTTPS" : "HTTP");
    el.textContent = parts.join(" · ");
  } catch (err) {
    el.textContent = `无法读取控制器信息：${err.message}`;
    el.className = "error";
  }
}

async function showModels() {
  const list = document.getElementById("models");
  try {
    const models = await getData("/api/models");
    list.replaceChildren();
    for (const m of models) {
      const li = document.createElement("li");
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      if (m.color) swatch.style.background = m.color;
      li.append(swatch, text("span", "name", m.model), text("span", "muted", m.displayName || m.name || ""));
      list.append(li);
    }
    if (models.length === 0) list.append(text("li", "muted", "没有内置型号"));
  } catch (err) {
    list.replaceChildren(text("li", "error", `无法读取型号列表：${err.message}`));
  }
}

showController();
showModels();
