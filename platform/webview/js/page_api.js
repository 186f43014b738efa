// The page API: window.__DESKTOP__ and its modules, on top of the bridge transport, whose
// `internals` it gets from the start-up script's scope. Plug-ins attach their own objects to it
// afterwards (read-only, and only when it exists).
(function (internals) {
  'use strict';
  if (!internals || Object.prototype.hasOwnProperty.call(window, '__DESKTOP__')) return;
  const invoke = internals.invoke;

  const core = {
    invoke,
    transformCallback: internals.transformCallback,
    isDesktop: () => true,
  };

  // ---- events ----
  function targetOf(options) {
    const target = options && options.target;
    if (target === undefined) return undefined;
    return typeof target === 'string' ? target : target.label;
  }

  async function listen(event, handler, options) {
    const id = internals.transformCallback(handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id, target: targetOf(options) });
    } catch (error) {
      internals.unregisterCallback(id);
      throw error;
    }
    return () => {
      internals.unregisterCallback(id);
      return invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  async function once(event, handler, options) {
    let unlisten = null;
    unlisten = await listen(
      event,
      (e) => {
        if (unlisten) unlisten().catch(() => {});
        handler(e);
      },
      options,
    );
    return unlisten;
  }

  const event = Object.freeze({
    listen,
    once,
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
    emitTo: (target, name, payload) =>
      invoke('plugin:event|emit_to', { target: typeof target === 'string' ? target : target.label, event: name, payload }),
  });

  // ---- app ----
  const app = Object.freeze({
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getFrameworkVersion: () => invoke('plugin:app|framework_version'),
    getBundleType: () => invoke('plugin:app|bundle_type'),
    // Application-level events (not page events): same handler shape as event.listen.
    async onAppEvent(name, handler) {
      const id = internals.transformCallback(handler);
      try {
        await invoke('plugin:app|register_listener', { event: name, handler: id });
      } catch (error) {
        internals.unregisterCallback(id);
        throw error;
      }
      return () => {
        internals.unregisterCallback(id);
        return invoke('plugin:app|remove_listener', { event: name, id });
      };
    },
  });

  // ---- sizes and positions ----
  class LogicalSize {
    constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
    toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); }
    toLogical() { return this; }
  }
  class PhysicalSize {
    constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
    toPhysical() { return this; }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
    toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); }
    toLogical() { return this; }
  }
  class PhysicalPosition {
    constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
    toPhysical() { return this; }
  }
  const dpi = Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition });
  const size = (s) => new PhysicalSize(s.width, s.height);
  const position = (p) => new PhysicalPosition(p.x, p.y);
  const monitor = (m) => m && Object.freeze({
    name: m.name, scaleFactor: m.scaleFactor, size: size(m.size), position: position(m.position),
    workArea: { size: size(m.workArea.size), position: position(m.workArea.position) },
  });

  // ---- resources: what native code holds for the page, by id ----
  class Resource {
    constructor(rid) { this.rid = rid; }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }
  core.Resource = Resource;
  Object.freeze(core);
  const bytesOf = (data) => {
    if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    return Array.from(data);
  };

  // ---- images ----
  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await invoke('plugin:image|new', { rgba: bytesOf(rgba), width, height }));
    }
    static async fromBytes(bytes) { return new Image(await invoke('plugin:image|from_bytes', { bytes: bytesOf(bytes) })); }
    static async fromPath(path) { return new Image(await invoke('plugin:image|from_path', { path })); }
    async rgba() { return new Uint8Array(await invoke('plugin:image|rgba', { rid: this.rid })); }
    size() { return invoke('plugin:image|size', { rid: this.rid }); }
  }
  // Image arguments: an Image, a path, encoded bytes, or {rgba, width, height}.
  const imageArg = (icon) => {
    if (icon === undefined || icon === null) return null;
    if (icon instanceof Image) return icon.rid;
    if (typeof icon === 'string') return icon;
    if (icon.rgba) return { rgba: bytesOf(icon.rgba), width: icon.width, height: icon.height };
    return bytesOf(icon);
  };
  const image = Object.freeze({ Image });

  // ---- menus: an activated item reaches the pages as "menu://activated" {id, window} ----
  const actions = new Map();
  let actionListener = null;
  const watchActions = () => {
    if (!actionListener)
      actionListener = listen('menu://activated', (e) => {
        const action = actions.get(e.payload.id);
        if (action) action(e.payload.id);
      });
    return actionListener;
  };
  const kinds = {};
  const itemOf = (kind, rid, id) => new (kinds[kind] || kinds.MenuItem)(rid, id);
  const itemsArg = (items) => (items === undefined ? undefined : (Array.isArray(items) ? items : [items]).map(
    (i) => (i instanceof Resource ? i.rid : optionsArg(i.kind || 'MenuItem', i))));
  function optionsArg(kind, options = {}) {
    const o = Object.assign({}, options, { kind });
    if (o.action) {
      o.id = o.id || 'item-' + internals.transformCallback(() => {});
      actions.set(o.id, o.action);
      watchActions();
    }
    delete o.action;
    if (o.items !== undefined) o.items = itemsArg(o.items);
    if (o.icon !== undefined) o.icon = imageArg(o.icon);
    return o;
  }
  async function make(Kind, kind, options) {
    const [rid, id] = await invoke('plugin:menu|new', { kind, options: optionsArg(kind, options) });
    return new Kind(rid, id);
  }
  class MenuItemBase extends Resource {
    constructor(rid, id) { super(rid); this.id = id; }
    text() { return invoke('plugin:menu|text', { rid: this.rid }); }
    setText(text) { return invoke('plugin:menu|set_text', { rid: this.rid, text }); }
    isEnabled() { return invoke('plugin:menu|is_enabled', { rid: this.rid }); }
    setEnabled(enabled) { return invoke('plugin:menu|set_enabled', { rid: this.rid, enabled }); }
    setAccelerator(accelerator) { return invoke('plugin:menu|set_accelerator', { rid: this.rid, accelerator }); }
  }
  class MenuItem extends MenuItemBase { static new(options) { return make(MenuItem, 'MenuItem', options); } }
  class CheckMenuItem extends MenuItemBase {
    static new(options) { return make(CheckMenuItem, 'Check', options); }
    isChecked() { return invoke('plugin:menu|is_checked', { rid: this.rid }); }
    setChecked(checked) { return invoke('plugin:menu|set_checked', { rid: this.rid, checked }); }
  }
  class IconMenuItem extends MenuItemBase {
    static new(options) { return make(IconMenuItem, 'Icon', options); }
    setIcon(icon) { return invoke('plugin:menu|set_icon', { rid: this.rid, icon: imageArg(icon) }); }
  }
  class PredefinedMenuItem extends MenuItemBase {
    static new(options) { return make(PredefinedMenuItem, 'Predefined', options); }
  }
  const labelOf = (window) => (window ? window.label || window : undefined);
  class MenuBase extends MenuItemBase {
    append(items) { return invoke('plugin:menu|append', { rid: this.rid, items: itemsArg(items) }); }
    prepend(items) { return invoke('plugin:menu|prepend', { rid: this.rid, items: itemsArg(items) }); }
    insert(items, position) { return invoke('plugin:menu|insert', { rid: this.rid, items: itemsArg(items), position }); }
    remove(item) { return invoke('plugin:menu|remove', { rid: this.rid, item: item.rid }); }
    async removeAt(position) {
      const e = await invoke('plugin:menu|remove_at', { rid: this.rid, position });
      return e && itemOf(e[1], e[0]);
    }
    async items() { return (await invoke('plugin:menu|items', { rid: this.rid })).map((e) => itemOf(e[1], e[0])); }
    async get(id) {
      const e = await invoke('plugin:menu|get', { rid: this.rid, id });
      return e && itemOf(e[1], e[0], id);
    }
    popup(window) { return invoke('plugin:menu|popup', { rid: this.rid, label: labelOf(window) }); }
  }
  class Submenu extends MenuBase { static new(options) { return make(Submenu, 'Submenu', options); } }
  class Menu extends MenuBase {
    static new(options) { return make(Menu, 'Menu', options); }
    static async default() {
      const [rid, id] = await invoke('plugin:menu|create_default');
      return new Menu(rid, id);
    }
    setAsAppMenu() { return invoke('plugin:menu|set_as_app_menu', { rid: this.rid }); }
    setAsWindowMenu(window) { return invoke('plugin:menu|set_as_window_menu', { rid: this.rid, label: labelOf(window) }); }
  }
  Object.assign(kinds, { Menu, Submenu, MenuItem, Check: CheckMenuItem, Icon: IconMenuItem, Predefined: PredefinedMenuItem });
  const menu = Object.freeze({ Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem });

  // ---- tray icons ----
  class TrayIcon extends Resource {
    constructor(rid, id) { super(rid); this.id = id; }
    static async new(options = {}) {
      const o = Object.assign({}, options);
      if (o.icon !== undefined) o.icon = imageArg(o.icon);
      if (o.menu !== undefined) o.menu = o.menu && o.menu.rid;
      const [rid, id] = await invoke('plugin:tray|new', { options: o });
      return new TrayIcon(rid, id);
    }
    static async getById(id) {
      const rid = await invoke('plugin:tray|get_by_id', { id });
      return rid === null ? null : new TrayIcon(rid, id);
    }
    static removeById(id) { return invoke('plugin:tray|remove_by_id', { id }); }
    setIcon(icon) { return invoke('plugin:tray|set_icon', { rid: this.rid, icon: imageArg(icon) }); }
    setMenu(menu) { return invoke('plugin:tray|set_menu', { rid: this.rid, menu: menu ? menu.rid : null }); }
    setTooltip(tooltip) { return invoke('plugin:tray|set_tooltip', { rid: this.rid, tooltip }); }
    setTitle(title) { return invoke('plugin:tray|set_title', { rid: this.rid, title }); }
    setVisible(visible) { return invoke('plugin:tray|set_visible', { rid: this.rid, visible }); }
    setTempDirPath(path) { return invoke('plugin:tray|set_temp_dir_path', { rid: this.rid, path }); }
    setIconAsTemplate(asTemplate) { return invoke('plugin:tray|set_icon_as_template', { rid: this.rid, asTemplate }); }
    setShowMenuOnLeftClick(onLeft) { return invoke('plugin:tray|set_show_menu_on_left_click', { rid: this.rid, onLeft }); }
  }
  const tray = Object.freeze({ TrayIcon });

  // ---- paths ----
  const directories = ['home', 'cache', 'config', 'data', 'localData', 'download', 'desktop', 'document', 'picture',
    'video', 'audio', 'public', 'template', 'runtime', 'temp', 'appData', 'appLocalData', 'appCache', 'appConfig',
    'appLog'];
  const pathApi = {
    sep: '/',
    delimiter: ':',
    basename: (path, ext) => invoke('plugin:path|basename', { path, ext }),
    dirname: (path) => invoke('plugin:path|dirname', { path }),
    extname: (path) => invoke('plugin:path|extname', { path }),
    isAbsolute: (path) => invoke('plugin:path|is_absolute', { path }),
    join: (...paths) => invoke('plugin:path|join', { paths }),
    normalize: (path) => invoke('plugin:path|normalize', { path }),
    resolve: (...paths) => invoke('plugin:path|resolve', { paths }),
    resolveDirectory: (directory, path) => invoke('plugin:path|resolve_directory', { directory, path }),
  };
  for (const name of directories) pathApi[name + 'Dir'] = () => pathApi.resolveDirectory(name);
  const path = Object.freeze(pathApi);

  // ---- windows and web views: the current ones carry their labels ----
  // A page's own tests may replace the labels (mocks.mockWindows).
  let mockedLabels = null;
  const currentLabel = () => (mockedLabels ? mockedLabels[0] : internals.metadata.windowLabel);
  const windowCall = (label, name, args) => invoke('plugin:window|' + name, Object.assign({ label }, args));
  function windowObject(label) {
    const call = (name, args) => windowCall(label, name, args);
    const api = {
      label,
      scaleFactor: () => call('scale_factor'),
      innerSize: () => call('inner_size').then(size),
      outerSize: () => call('outer_size').then(size),
      innerPosition: () => call('inner_position').then(position),
      outerPosition: () => call('outer_position').then(position),
      currentMonitor: () => call('current_monitor').then(monitor),
      cursorPosition: () => call('cursor_position').then(position),
      setCursorIcon: (value) => call('set_cursor_icon', { value }),
      toggleMaximize: () => call('internal_toggle_maximize'),
      title: () => call('title'),
      theme: () => call('theme'),
      listen: (name, handler) => listen(name, handler, { target: label }),
      once: (name, handler) => once(name, handler, { target: label }),
      emit: (name, payload) => event.emit(name, payload),
      emitTo: (target, name, payload) => event.emitTo(target, name, payload),
      onFocusChanged: (handler) => app.onAppEvent('window-focus', (e) => {
        if (e.payload.label === label) handler(Object.assign({}, e, { payload: e.payload.focused }));
      }),
      onThemeChanged: (handler) => app.onAppEvent('theme', (e) => handler(Object.assign({}, e, { payload: e.payload.theme }))),
    };
    for (const name of ['is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen',
      'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible'])
      api[name.replace(/_([a-z])/g, (_, c) => c.toUpperCase())] = () => call(name);
    return Object.freeze(api);
  }
  function webviewObject(label) {
    const call = (name, args) => invoke('plugin:webview|' + name, Object.assign({ label }, args));
    return Object.freeze({
      label,
      position: () => call('webview_position').then(position),
      size: () => call('webview_size').then(size),
      toggleDevtools: () => call('internal_toggle_devtools'),
      listen: (name, handler) => listen(name, handler, { target: label }),
      once: (name, handler) => once(name, handler, { target: label }),
      emit: (name, payload) => event.emit(name, payload),
      emitTo: (target, name, payload) => event.emitTo(target, name, payload),
    });
  }
  const webviewWindowObject = (label) => Object.freeze(Object.assign({}, webviewObject(label), windowObject(label)));
  const webviewLabels = () => (mockedLabels ? Promise.resolve(mockedLabels.slice())
    : invoke('plugin:webview|get_all_webviews').then((list) => list.map((w) => w.label)));
  const window_ = Object.freeze({
    getCurrentWindow: () => windowObject(currentLabel()),
    getAllWindows: () => (mockedLabels ? Promise.resolve(mockedLabels.slice()) : invoke('plugin:window|get_all_windows'))
      .then((labels) => labels.map(windowObject)),
    availableMonitors: () => invoke('plugin:window|available_monitors').then((list) => list.map(monitor)),
    primaryMonitor: () => invoke('plugin:window|primary_monitor').then(monitor),
    monitorFromPoint: (x, y) => invoke('plugin:window|monitor_from_point', { x, y }).then(monitor),
    cursorPosition: () => windowCall(currentLabel(), 'cursor_position').then(position),
  });
  const createWindow = async (label, options = {}) => {
    const created = await invoke('plugin:webview|create_webview_window', { options: Object.assign({}, options, { label }) });
    return webviewWindowObject(created.label);
  };
  const webview = Object.freeze({
    getCurrentWebview: () => webviewObject(currentLabel()),
    getAllWebviews: () => webviewLabels().then((labels) => labels.map(webviewObject)),
    createWebviewWindow: createWindow,
  });
  const webviewWindow = Object.freeze({
    getCurrentWebviewWindow: () => webviewWindowObject(currentLabel()),
    getAllWebviewWindows: () => webviewLabels().then((labels) => labels.map(webviewWindowObject)),
    create: createWindow,
  });

  // ---- for a page's own tests: replace the bridge and the window labels ----
  const mocks = Object.freeze({
    // handler(cmd, args, options) answers every invoke instead of the native side.
    mockIPC: (handler) => internals.setMock(handler),
    // The current window's label first, then the others that getAllWindows lists.
    mockWindows: (current, ...others) => { mockedLabels = [current, ...others]; },
    clearMocks: () => { internals.setMock(null); mockedLabels = null; },
  });

  const api = {
    app,
    core,
    dpi,
    event,
    image,
    menu,
    mocks,
    path,
    tray,
    webview,
    webviewWindow,
    window: window_,
  };
  Object.defineProperty(window, '__DESKTOP__', { value: api, writable: false, configurable: false, enumerable: true });
})(internals);
