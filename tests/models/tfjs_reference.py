#!/usr/bin/python3
"""A plain NumPy evaluator of a TensorFlow.js graph model, written from TensorFlow's op semantics
(NHWC, "SAME" padding with the odd pixel at the end, half-pixel bilinear resizing) and sharing no
code with the converter, so that the converted ONNX graph can be checked against it.

usage: tfjs_reference.py model.json input.f32 output.f32 [--as-is | tf-node]
input.f32: the input as raw little-endian float32 in NCHW order (what cv::dnn takes);
output.f32: the single output (or the given node's value) in NCHW order.
With --as-is the input is in the graph's own input shape, and output.f32 holds every output of
the signature, in the order of their names, each in the graph's own shape, one after the other.
"""
import base64
import json
import os
import sys

import numpy as np


def weights_of(model_path, manifest):
    folder = os.path.dirname(os.path.abspath(model_path))
    out = {}
    for group in manifest:
        blob = b"".join(open(os.path.join(folder, p), "rb").read() for p in group["paths"])
        at = 0
        for w in group["weights"]:
            count = int(np.prod(w["shape"], dtype=np.int64))
            q = w.get("quantization")
            kind = {"float16": "<f2", "uint8": "u1", "uint16": "<u2"}[q["dtype"]] if q else {
                "float32": "<f4", "int32": "<i4"}[w["dtype"]]
            raw = np.frombuffer(blob, dtype=kind, count=count, offset=at)
            at += raw.nbytes
            if q and q["dtype"] != "float16":
                raw = raw * q["scale"] + q["min"]
            out[w["name"]] = raw.astype(np.float32 if w["dtype"] == "float32" else np.int32
                                        ).reshape(w["shape"])
    return out


def attr(node, key, default=None):
    a = node.get("attr", {}).get(key)
    if a is None:
        return default
    if "s" in a:
        return base64.b64decode(a["s"]).decode()
    if "list" in a:
        return [int(i) for i in a["list"].get("i", [])]
    return a.get("b", a.get("i", a.get("f", default)))


def pad_same(size, k, s, d):
    out = -(-size // s)
    total = max((out - 1) * s + (k - 1) * d + 1 - size, 0)
    return total // 2, total - total // 2


def padded(x, node, kh, kw, s, d):
    if attr(node, "padding") == "VALID":
        return x
    t, b = pad_same(x.shape[1], kh, s[0], d[0])
    l, r = pad_same(x.shape[2], kw, s[1], d[1])
    return np.pad(x, ((0, 0), (t, b), (l, r), (0, 0)))


def windows(x, kh, kw, s, d):
    """Yields (a, b, view) with view[n, i, j, c] = x[n, i*s + a*d, j*s + b*d, c]."""
    oh = (x.shape[1] - (kh - 1) * d[0] - 1) // s[0] + 1
    ow = (x.shape[2] - (kw - 1) * d[1] - 1) // s[1] + 1
    for a in range(kh):
        for b in range(kw):
            y0, x0 = a * d[0], b * d[1]
            yield a, b, x[:, y0:y0 + (oh - 1) * s[0] + 1:s[0], x0:x0 + (ow - 1) * s[1] + 1:s[1], :]


def conv(x, f, node):
    s, d = attr(node, "strides")[1:3], (attr(node, "dilations") or [1, 1, 1, 1])[1:3]
    x = padded(x, node, f.shape[0], f.shape[1], s, d)
    out = 0
    for a, b, view in windows(x, f.shape[0], f.shape[1], s, d):
        out = out + np.tensordot(view, f[a, b], axes=([3], [0]))
    return out


def depthwise(x, f, node):
    s, d = attr(node, "strides")[1:3], (attr(node, "dilations") or [1, 1, 1, 1])[1:3]
    x = padded(x, node, f.shape[0], f.shape[1], s, d)
    out = 0
    for a, b, view in windows(x, f.shape[0], f.shape[1], s, d):
        out = out + (view[..., :, None] * f[a, b]).reshape(view.shape[:3] + (-1,))
    return out


def conv_transpose(sizes, f, x, node):
    s = attr(node, "strides")[1:3]
    kh, kw, oc, _ = f.shape
    n, h, w, _ = x.shape
    full = np.zeros((n, (h - 1) * s[0] + kh, (w - 1) * s[1] + kw, oc), np.float32)
    for a in range(kh):
        for b in range(kw):
            full[:, a:a + (h - 1) * s[0] + 1:s[0], b:b + (w - 1) * s[1] + 1:s[1], :] += \
                np.tensordot(x, f[a, b], axes=([3], [1]))
    oh, ow = int(sizes[1]), int(sizes[2])
    t = max(full.shape[1] - oh, 0) // 2 if attr(node, "padding") == "SAME" else 0
    l = max(full.shape[2] - ow, 0) // 2 if attr(node, "padding") == "SAME" else 0
    return full[:, t:t + oh, l:l + ow, :]


def avg_pool(x, node):
    k, s = attr(node, "ksize")[1:3], attr(node, "strides")[1:3]
    if attr(node, "padding") != "VALID":
        raise SystemExit("reference: only VALID average pooling")
    out = 0
    for _, _, view in windows(x, k[0], k[1], s, [1, 1]):
        out = out + view
    return out / (k[0] * k[1])


def resize_bilinear(x, size, node):
    if not attr(node, "half_pixel_centers", False) or attr(node, "align_corners", False):
        raise SystemExit("reference: only half-pixel bilinear resizing")

    def axis(n_in, n_out):
        src = (np.arange(n_out) + 0.5) * (n_in / n_out) - 0.5
        lo = np.floor(src)
        frac = (src - lo).astype(np.float32)
        return np.clip(lo, 0, n_in - 1).astype(int), np.clip(lo + 1, 0, n_in - 1).astype(
            int), frac

    y0, y1, fy = axis(x.shape[1], int(size[0]))
    x0, x1, fx = axis(x.shape[2], int(size[1]))
    rows = x[:, y0] * (1 - fy)[None, :, None, None] + x[:, y1] * fy[None, :, None, None]
    return rows[:, :, x0] * (1 - fx)[None, None, :, None] + rows[:, :, x1] * fx[None, None, :,
                                                                                 None]


def max_pool(x, node):
    k, s = attr(node, "ksize")[1:3], attr(node, "strides")[1:3]
    if attr(node, "padding") != "VALID":
        raise SystemExit("reference: only VALID max pooling")
    out = None
    for _, _, view in windows(x, k[0], k[1], s, [1, 1]):
        out = view if out is None else np.maximum(out, view)
    return out


def sparse_to_dense(indices, shape, values, default):
    out = np.full([int(d) for d in shape], default)
    values = np.broadcast_to(values, [len(indices)])
    for index, v in zip(indices, values):
        out[tuple(np.atleast_1d(index))] = v
    return out


def prelu(x, slopes):
    return np.where(x >= 0, x, x * slopes.reshape(-1))


def fused(x, f, bias, node, kind, slopes=None):
    ops = [base64.b64decode(o).decode() for o in node["attr"]["fused_ops"]["list"].get("s", [])]
    if ops not in (["BiasAdd"], ["BiasAdd", "Relu"], ["BiasAdd", "Prelu"]):
        raise SystemExit("reference: fused ops %s" % ops)
    r = kind(x, f, node) + bias
    if ops[-1] == "Prelu":
        return prelu(r, slopes)
    return np.maximum(r, 0) if ops[-1] == "Relu" else r


def depth_to_space(x, size):
    n, h, w, c = x.shape
    r = x.reshape(n, h, w, size, size, c // (size * size)).transpose(0, 1, 3, 2, 4, 5)
    return r.reshape(n, h * size, w * size, c // (size * size))


def evaluate(model_path, image, outputs=None):
    """The named outputs (default: the signature's first) of the graph on the input image."""
    model = json.load(open(model_path))
    values = weights_of(model_path, model["weightsManifest"])
    nodes = model["modelTopology"]["node"]
    if outputs is None:
        outputs = [list(model["signature"]["outputs"])[0].split(":")[0]]
    by_name = {n["name"]: n for n in nodes}

    def value(ref):
        name, _, index = ref.partition(":")
        if name not in values:
            compute(by_name[name])
        return values[ref if index not in ("", "0") else name]

    def compute(node):
        op, ins = node["op"], node.get("input", [])
        if op == "Placeholder":
            r = image
        elif op == "Conv2D":
            r = conv(value(ins[0]), value(ins[1]), node)
        elif op == "DepthwiseConv2dNative":
            r = depthwise(value(ins[0]), value(ins[1]), node)
        elif op == "_FusedConv2D":
            slopes = value(ins[3]) if len(ins) > 3 else None
            r = fused(value(ins[0]), value(ins[1]), value(ins[2]), node, conv, slopes)
        elif op == "FusedDepthwiseConv2dNative":
            r = fused(value(ins[0]), value(ins[1]), value(ins[2]), node, depthwise)
        elif op == "DepthToSpace":
            r = depth_to_space(value(ins[0]), int(attr(node, "block_size")))
        elif op == "Conv2DBackpropInput":
            r = conv_transpose(value(ins[0]), value(ins[1]), value(ins[2]), node)
        elif op in ("Add", "AddV2"):
            r = value(ins[0]) + value(ins[1])
        elif op == "AddN":
            r = sum(value(i) for i in ins)
        elif op == "Mul":
            r = value(ins[0]) * value(ins[1])
        elif op == "Relu":
            r = np.maximum(value(ins[0]), 0)
        elif op == "Relu6":
            r = np.clip(value(ins[0]), 0, 6)
        elif op == "Sigmoid":
            r = 0.5 * (1 + np.tanh(0.5 * value(ins[0])))  # no overflow for large -x
        elif op == "AvgPool":
            r = avg_pool(value(ins[0]), node)
        elif op == "ResizeBilinear":
            r = resize_bilinear(value(ins[0]), value(ins[1]), node)
        elif op == "Prelu":
            r = prelu(value(ins[0]), value(ins[1]))
        elif op == "LeakyRelu":
            x = value(ins[0])
            r = np.where(x >= 0, x, x * np.float32(attr(node, "alpha", 0.2)))
        elif op == "MaxPool":
            r = max_pool(value(ins[0]), node)
        elif op in ("Pad", "PadV2"):
            constant = value(ins[2]).reshape(-1)[0] if op == "PadV2" else 0
            r = np.pad(value(ins[0]), value(ins[1]).astype(int), constant_values=constant)
        elif op == "Transpose":
            r = np.transpose(value(ins[0]), value(ins[1]).astype(int))
        elif op == "Reshape":
            r = value(ins[0]).reshape(value(ins[1]).astype(int))
        elif op == "ConcatV2":
            r = np.concatenate([value(i) for i in ins[:-1]], axis=int(value(ins[-1])))
        elif op == "SplitV":
            x, sizes, axis = value(ins[0]), value(ins[1]).astype(int), int(value(ins[2]))
            parts = np.split(x, np.cumsum(sizes)[:-1], axis=axis)
            for k, part in enumerate(parts[1:], 1):
                values["%s:%d" % (node["name"], k)] = part.astype(np.float32)
            r = parts[0]
        elif op == "SparseToDense":
            r = sparse_to_dense(*(value(i) for i in ins))
            values[node["name"]] = r
            return
        elif op == "Identity":
            r = value(ins[0])
        else:
            raise SystemExit("reference: no op " + op)
        values[node["name"]] = np.asarray(r, dtype=np.float32)

    sys.setrecursionlimit(10000)
    return [value(o) for o in outputs]


def main():
    model_path, input_path, output_path = sys.argv[1:4]
    as_is = sys.argv[4:] == ["--as-is"]
    node = sys.argv[4] if len(sys.argv) > 4 and not as_is else None
    model = json.load(open(model_path))
    dims = [int(d["size"]) for d in
            next(iter(model["signature"]["inputs"].values()))["tensorShape"]["dim"]]
    dims = [1 if d == -1 else d for d in dims]  # an open batch size: one picture
    image = np.fromfile(input_path, dtype="<f4")
    if image.size != np.prod(dims):
        raise SystemExit("reference: input has %d values, expected %d" % (image.size,
                                                                           np.prod(dims)))
    if as_is:
        names = sorted(v["name"].split(":")[0] for v in model["signature"]["outputs"].values())
        outs = evaluate(model_path, image.reshape(dims), names)
        np.concatenate([o.reshape(-1) for o in outs]).astype("<f4").tofile(output_path)
        return
    n, h, w, c = dims
    out = evaluate(model_path, image.reshape(n, c, h, w).transpose(0, 2, 3, 1),
                   [node] if node else None)[0]
    out.transpose(0, 3, 1, 2).astype("<f4").tofile(output_path)


if __name__ == "__main__":
    main()
