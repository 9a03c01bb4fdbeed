# Test adapter for the shared headless Blender: what the server relies on of the adapter
# script, and nothing more. Tests serve this text (with its version line and digest set per
# test) from the fake service, so it reaches Blender only through the download path.
#
# Environment: KAVRINO_BLENDER_TOKEN (every request must carry it in X-Kavrino-Token),
# KAVRINO_BLENDER_STATE (the state file written once the server answers; the busy file is
# its path + ".busy"), KAVRINO_BLENDER_FILES (the user's Blender files folder),
# KAVRINO_BLENDER_LISTEN_FD and KAVRINO_BLENDER_PORT (a listening socket to accept on in
# place of binding one), KAVRINO_BLENDER_FETCH_FD (kavrino.FETCH_FD for run code).
import base64
import contextlib
import hashlib
import io
import json
import os
import queue
import secrets
import sys
import tempfile
import threading
import time
import traceback
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import bpy

ADAPTER_VERSION = "1.0.0"

TOKEN = os.environ.get("KAVRINO_BLENDER_TOKEN", "")
STATE = os.environ.get("KAVRINO_BLENDER_STATE", "")
BUSY = STATE + ".busy" if STATE else ""
FETCH_TOKEN = secrets.token_hex(16)

jobs = queue.Queue()
busy_lock = threading.Lock()
busy = None  # {"label", "start", "timeout"} while the main thread runs a call

# Code that imports the product module finds it.
kavrino = types.ModuleType("kavrino")
kavrino.FILES_DIR = os.environ.get("KAVRINO_BLENDER_FILES", "")
kavrino.FETCH_FD = int(os.environ.get("KAVRINO_BLENDER_FETCH_FD") or -1)
sys.modules["kavrino"] = kavrino


def write_json_atomic(path, value):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def run_on_main(label, timeout, fn):
    """Runs fn on Blender's main thread; answers (True, value) or (False, "Timed out after ...")."""
    done = threading.Event()
    box = {}

    def job():
        global busy
        with busy_lock:
            busy = {"label": label, "start": time.time(), "timeout": timeout}
        if BUSY:
            write_json_atomic(BUSY, {"pid": os.getpid(), "label": label, "until": time.time() + timeout})
        try:
            box["value"] = fn()
        except BaseException:  # the caller reports it
            box["error"] = traceback.format_exc()
        finally:
            with busy_lock:
                busy = None
            if BUSY:
                with contextlib.suppress(OSError):
                    os.remove(BUSY)
            done.set()

    jobs.put(job)
    if not done.wait(timeout):
        return False, "Timed out after %gs" % timeout
    if "error" in box:
        return False, box["error"]
    return True, box["value"]


def run_code(code, timeout):
    out = io.StringIO()
    # last_timeout lets a test see the time-out exactly as it arrived.
    namespace = {"__name__": "__main__", "bpy": bpy, "last_timeout": timeout}
    result = None
    with contextlib.redirect_stdout(out):
        try:
            exec(compile(code, "<kavrino>", "exec"), namespace)
        except BaseException:
            return {"ok": False, "output": out.getvalue(), "error": traceback.format_exc(), "result": None}
    return {"ok": True, "output": out.getvalue(), "error": None, "result": result}


def workbench_still(scene, path, size):
    scene.render.engine = "BLENDER_WORKBENCH"
    scene.render.resolution_x = size
    scene.render.resolution_y = size
    scene.render.resolution_percentage = 100
    scene.render.image_settings.file_format = "PNG"
    scene.render.filepath = path
    bpy.ops.render.render(write_still=True)


def screenshot(body):
    # A test holds Blender here (run code sets kavrino.HOLD_SCREENSHOT) to kill it mid-call.
    if getattr(kavrino, "HOLD_SCREENSHOT", 0):
        time.sleep(float(kavrino.HOLD_SCREENSHOT))
    size = int(body.get("size") or 256)
    scene = bpy.context.scene
    objects = [o for o in scene.objects if o.type not in ("CAMERA", "LIGHT")]
    cam_data = bpy.data.cameras.new("kavrino_check_cam")
    cam = bpy.data.objects.new("kavrino_check_cam", cam_data)
    scene.collection.objects.link(cam)
    old_cam = scene.camera
    try:
        cam.location = (6, -6, 5)
        cam.rotation_euler = (1.1, 0, 0.785)
        scene.camera = cam
        path = os.path.join(tempfile.mkdtemp(), "shot.png")
        workbench_still(scene, path, size)
        with open(path, "rb") as f:
            png = base64.b64encode(f.read()).decode()
    finally:
        scene.camera = old_cam
        bpy.data.objects.remove(cam)
    views = body.get("views") or ["front", "back", "top"]
    layout = [views[:2], views[2:]] if len(views) > 2 else [views]
    return {"ok": True, "error": "", "png": png, "width": size, "height": size, "layout": layout,
            "objects": len(objects)}


def export(body):
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, (body.get("name") or "model") + ".glb")
    bpy.ops.export_scene.gltf(filepath=path, export_format="GLB")
    return {"ok": True, "error": "", "manifest": {"files": [os.path.basename(path)], "bytes": os.path.getsize(path)},
            "fetchToken": FETCH_TOKEN}


def render_one(scene, obj, path, size):
    cam_data = bpy.data.cameras.new("kavrino_render_cam")
    cam = bpy.data.objects.new("kavrino_render_cam", cam_data)
    scene.collection.objects.link(cam)
    old_cam = scene.camera
    hidden = {}
    try:
        for o in scene.objects:
            if o.type == "MESH" and o is not obj:
                hidden[o] = o.hide_render
                o.hide_render = True
        cam.location = (obj.location.x + 6, obj.location.y - 6, obj.location.z + 5)
        cam.rotation_euler = (1.1, 0, 0.785)
        scene.camera = cam
        workbench_still(scene, path, size)
    finally:
        for o, h in hidden.items():
            o.hide_render = h
        scene.camera = old_cam
        bpy.data.objects.remove(cam)


def render(body):
    """Workbench renders of the named items (default: every mesh), one PNG each."""
    scene = bpy.context.scene
    size = int(body.get("size") or 64)
    out_dir = body.get("out_dir") or tempfile.mkdtemp()
    os.makedirs(out_dir, exist_ok=True)
    names = body.get("items") or [o.name for o in scene.objects if o.type == "MESH"]
    renders, empty, unrendered = [], [], []
    for name in names:
        obj = scene.objects.get(name)
        if obj is None or obj.type != "MESH":
            empty.append(name)
            continue
        path = os.path.join(out_dir, name + (body.get("suffix") or "") + ".png")
        render_one(scene, obj, path, size)
        renders.append({"name": name, "path": path, "width": size, "height": size, "objects": 1, "studioPath": ""})
    return {"ok": True, "error": "", "renders": renders, "sheet": "", "sheetColumns": 0, "sheetCount": 0,
            "engine": "BLENDER_WORKBENCH", "warnings": [], "empty": empty, "unrendered": unrendered,
            "request": body}


previews = {}


def preview(body):
    """A GLB of the scene's meshes under its content hash, kept for GET /preview/<hash>."""
    objects = [o for o in bpy.context.scene.objects if o.type == "MESH"]
    if not objects:
        return {"ok": True, "error": "", "hash": None, "objects": 0}
    path = os.path.join(tempfile.mkdtemp(), "preview.glb")
    bpy.ops.export_scene.gltf(filepath=path, export_format="GLB")
    with open(path, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data).hexdigest()[:16]
    previews[digest] = data
    return {"ok": True, "error": "", "hash": digest, "objects": len(objects)}


def import_models(body):
    """A collection with one cube per key (named by the key: the test adapter gets no Studio data); a key
    starting with "bad" has no data to build."""
    kavrino.LAST_MODEL_IMPORT = body
    models = []
    for key in body.get("keys") or []:
        if key.startswith("bad"):
            models.append({"key": key, "ok": False, "error": "Studio sent no data for " + key})
            continue
        coll = bpy.data.collections.new(key)
        bpy.context.scene.collection.children.link(coll)
        mesh = bpy.data.meshes.new(key + "_mesh")
        bm_verts = [(x, y, z) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]
        faces = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
        mesh.from_pydata(bm_verts, [], faces)
        coll.objects.link(bpy.data.objects.new(key, mesh))
        models.append({"key": key, "ok": True, "error": "", "collection": coll.name, "name": key, "path": "",
                       "meshes": 1, "triangles": 12, "rebuiltFromStudio": [], "missing": [], "rbxmonkey": False})
    return {"ok": True, "error": "", "models": models}


def import_rig(body):
    """An armature "<name>_Armature" with a root and a head bone."""
    name = body.get("name") or "Rig"
    data = bpy.data.armatures.new(name + "_Armature")
    obj = bpy.data.objects.new(name + "_Armature", data)
    bpy.context.scene.collection.objects.link(obj)
    bpy.context.view_layer.objects.active = obj
    bpy.ops.object.mode_set(mode="EDIT")
    for bone_name, head, tail in (("Root", (0, 0, 0), (0, 0, 1)), ("Head", (0, 0, 1), (0, 0, 2))):
        bone = data.edit_bones.new(bone_name)
        bone.head, bone.tail = head, tail
    bpy.ops.object.mode_set(mode="OBJECT")
    return {"ok": True, "error": "", "armature": obj.name, "bones": ["Root", "Head"], "meshes": 0,
            "rebuiltFromStudio": [], "missing": ["Head"]}


animations = {}


def export_animation(body):
    name = body.get("armature") or ""
    obj = bpy.data.objects.get(name)
    if obj is None or obj.type != "ARMATURE":
        return {"ok": False, "error": "no armature named %r " % name}
    scene = bpy.context.scene
    bones = [b.name for b in obj.data.bones]
    data = json.dumps({"armature": name, "bones": bones}).encode()
    digest = hashlib.sha256(data).hexdigest()[:16]
    animations[digest] = data
    fps = scene.render.fps or 24
    return {"ok": True, "error": "", "hash": digest, "fetchToken": FETCH_TOKEN,
            "duration": (scene.frame_end - scene.frame_start) / fps, "keyframes": 0, "bones": bones}


images = {}


def load_images(body):
    """Reads PNG files for Studio to fetch by hash; anything else is reported as unreadable."""
    loaded, errors = [], []
    for f in body.get("files") or []:
        path, name = f.get("path") or "", f.get("name") or ""
        try:
            with open(path, "rb") as fh:
                data = fh.read()
        except OSError as e:
            errors.append({"name": name, "path": path, "error": str(e)})
            continue
        if data[:8] != b"\x89PNG\r\n\x1a\n" or len(data) < 24:
            errors.append({"name": name, "path": path, "error": "not a PNG image"})
            continue
        digest = hashlib.sha256(data).hexdigest()[:16]
        images[digest] = data
        loaded.append({"name": name, "path": path, "hash": digest, "width": int.from_bytes(data[16:20], "big"),
                       "height": int.from_bytes(data[20:24], "big")})
    return {"ok": True, "error": "", "fetchToken": FETCH_TOKEN, "images": loaded, "errors": errors}


def release_textures(body):
    for digest in body.get("hashes") or []:
        images.pop(digest, None)
    return {"ok": True, "error": ""}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        if not TOKEN or self.headers.get("X-Kavrino-Token") != TOKEN:
            self.answer(401, {"error": "bad token"})
            return False
        return True

    def do_GET(self):
        # Studio fetches loaded images and exported animations with the fetch token.
        if self.path.startswith("/fetch/"):
            digest, _, query = self.path[len("/fetch/"):].partition("?token=")
            data = images.get(digest) or animations.get(digest)
            if query != FETCH_TOKEN or data is None:
                return self.answer(404, {"error": "not found"})
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if not self.authorized():
            return
        if self.path.startswith("/preview/"):
            data = previews.get(self.path[len("/preview/"):])
            if data is None:
                return self.answer(404, {"error": "not found"})
            self.send_response(200)
            self.send_header("Content-Type", "model/gltf-binary")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if self.path != "/health":
            return self.answer(404, {"error": "not found"})
        with busy_lock:
            b = dict(busy) if busy else None
        # Run code sets kavrino.HEALTH_FETCH_TOKEN to play an adapter without one.
        health = {"ok": True, "adapter": ADAPTER_VERSION,
                  "fetchToken": getattr(kavrino, "HEALTH_FETCH_TOKEN", FETCH_TOKEN), "pid": os.getpid(),
                  "background": bool(bpy.app.background)}
        # Run code sets kavrino.FETCH to play a confined Blender's fetch channel.
        if hasattr(kavrino, "FETCH"):
            health["fetch"] = bool(kavrino.FETCH)
        if b:
            seconds = time.time() - b["start"]
            health["busy"] = {"label": b["label"], "seconds": seconds, "timeout": b["timeout"],
                              "stuck": seconds > b["timeout"]}
        self.answer(200, health)

    def do_POST(self):
        if not self.authorized():
            return
        length = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self.answer(400, {"error": "bad json"})
        if self.path == "/shutdown":
            self.answer(200, {"ok": True})
            if body.get("force"):
                os._exit(0)
            jobs.put(None)
            return
        timeout = float(body.get("timeout") or 60)
        if self.path == "/run":
            code = body.get("code") or ""
            label = code.strip().splitlines()[0][:60] if code.strip() else "run"
            ok, value = run_on_main(label, timeout, lambda: run_code(code, body.get("timeout")))
            if not ok:
                value = {"ok": False, "output": "", "error": value, "result": None}
            return self.answer(200, value)
        if self.path == "/textures/release":
            return self.answer(200, release_textures(body))
        handlers = {"/screenshot": screenshot, "/export": export, "/render": render, "/preview": preview,
                    "/model/import": import_models, "/rig/import": import_rig, "/animation/export": export_animation,
                    "/images/load": load_images}
        if self.path in handlers:
            ok, value = run_on_main(self.path[1:], timeout, lambda: handlers[self.path](body))
            if not ok:
                value = {"ok": False, "error": value}
            return self.answer(200, value)
        self.answer(404, {"error": "not found"})


def main():
    listen_fd = os.environ.get("KAVRINO_BLENDER_LISTEN_FD")
    if listen_fd:
        import socket
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler, bind_and_activate=False)
        server.socket.close()
        server.socket = socket.socket(fileno=int(listen_fd))
        server.server_address = ("127.0.0.1", int(os.environ.get("KAVRINO_BLENDER_PORT") or 0))
    else:
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if STATE:
        write_json_atomic(STATE, {"port": server.server_address[1], "pid": os.getpid(), "adapter": ADAPTER_VERSION,
                                  "blender": bpy.app.version_string})
    while True:
        job = jobs.get()
        if job is None:
            break
        job()
    os._exit(0)


main()
