#!/usr/bin/python3
"""Converts a TensorFlow.js graph model (model.json + .bin weights) of an image network into an
ONNX graph whose input height and width are left open (any multiples of the network's total
stride run).

The TF graph is NHWC; the ONNX graph is NCHW throughout (input 1 x C x H x W, so a blob made by
planar float picture goes straight in). Filters are transposed to ONNX's layouts, per-channel
constants become 1 x C x 1 x 1, "SAME" padding becomes explicit (possibly uneven) pads computed
from the static shapes, and a constant bias added right after a convolution becomes the
convolution's own bias. Every other op maps one to one; an op without a handler here stops the
conversion with its name.

The graph's output is the signature's only output, named output-name; or, for a graph with several
heads, the TF nodes given as output-name=tf-node pairs, separated by commas, each its own NCHW
output.

usage: tfjs_to_onnx.py model.json out.onnx [input-name output-name | name=tf-node,...]
"""
import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import onnx_common

OPSET = 14


def fail(message):
    sys.exit("tfjs_to_onnx: " + message)


# --- reading the TF.js files ----------------------------------------------------------------------

DTYPES = {"float32": np.float32, "int32": np.int32}
QUANT = {"float16": np.float16, "uint8": np.uint8, "uint16": np.uint16}


def load_weights(model_path, manifest):
    """Decodes every weight group of the manifest into name -> array (float32 or int32)."""
    folder = os.path.dirname(os.path.abspath(model_path))
    weights = {}
    for group in manifest:
        data = b""
        for rel in group["paths"]:
            path = os.path.normpath(os.path.join(folder, rel))
            if os.path.dirname(path) != folder:
                fail("weight file outside the model folder: " + rel)
            with open(path, "rb") as f:
                data += f.read()
        offset = 0
        for spec in group["weights"]:
            shape = [int(d) for d in spec["shape"]]
            count = int(np.prod(shape, dtype=np.int64))
            if spec["dtype"] not in DTYPES:
                fail("weight %s has unsupported type %s" % (spec["name"], spec["dtype"]))
            quant = spec.get("quantization")
            stored = QUANT.get(quant["dtype"]) if quant else DTYPES[spec["dtype"]]
            if stored is None:
                fail("weight %s has unsupported quantisation %s" % (spec["name"], quant))
            size = count * np.dtype(stored).itemsize
            if offset + size > len(data):
                fail("weight file too short for " + spec["name"])
            raw = np.frombuffer(data, dtype=np.dtype(stored).newbyteorder("<"), count=count,
                                offset=offset)
            offset += size
            if quant and quant["dtype"] in ("uint8", "uint16"):
                value = raw.astype(np.float32) * np.float32(quant["scale"]) + np.float32(
                    quant["min"])
            else:
                value = raw
            weights[spec["name"]] = value.astype(DTYPES[spec["dtype"]]).reshape(shape)
        if offset != len(data):
            fail("weight group has %d bytes left over" % (len(data) - offset))
    return weights


def attr(node, key, default=None):
    value = node.get("attr", {}).get(key)
    if value is None:
        return default
    if "s" in value:
        return base64.b64decode(value["s"]).decode()
    if "list" in value:
        return [int(i) for i in value["list"].get("i", [])]
    for kind in ("b", "f", "i"):
        if kind in value:
            return value[kind]
    return default


# --- conversion -----------------------------------------------------------------------------------


def same_pads(size, kernel, stride, dilation):
    """TF "SAME": output ceil(size / stride), the odd pixel of padding at the end."""
    effective = (kernel - 1) * dilation + 1
    out = -(-size // stride)
    total = max((out - 1) * stride + effective - size, 0)
    return total // 2, total - total // 2, out


class Converter:

    def __init__(self, model, weights, input_name, outputs):
        self.nodes = {n["name"]: n for n in model["modelTopology"]["node"]}
        self.order = [n["name"] for n in model["modelTopology"]["node"]]
        self.weights = weights
        self.input_name = input_name
        self.onnx_nodes = []
        self.initializers = []
        self.shapes = {}  # TF tensor -> NHWC shape (or constant shape)
        self.tensor = {}  # TF tensor -> ONNX tensor name
        self.made_by = {}  # ONNX tensor -> ONNX node that makes it
        self.users = {}
        for n in model["modelTopology"]["node"]:
            for i in n.get("input", []):
                self.users.setdefault(i.split(":")[0], []).append(n["name"])
        if isinstance(outputs, str):
            signature = list(model.get("signature", {}).get("outputs", {}).keys())
            if len(signature) != 1:
                fail("expected one output in the signature, found %s" % signature)
            outputs = [(outputs, signature[0].split(":")[0])]
        self.finals = {tf: name for name, tf in outputs}  # TF node -> ONNX output name
        self.output_order = [tf for _, tf in outputs]
        for tf in self.output_order:
            if tf not in self.nodes:
                fail("the graph has no node " + tf)

    # helpers
    def const(self, name):
        name = name.split(":")[0]
        node = self.nodes.get(name)
        if node is None or node["op"] != "Const":
            return None
        if name not in self.weights:
            fail("constant %s has no weights" % name)
        return self.weights[name]

    def add_init(self, name, array):
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def emit(self, op, inputs, output, **attrs):
        node = helper.make_node(op, inputs, [output], name=output, **attrs)
        self.onnx_nodes.append(node)
        self.made_by[output] = node
        return node

    def out_name(self, tf_name):
        return self.finals.get(tf_name, tf_name)

    def data_input(self, node, index):
        name = node["input"][index].split(":")[0]
        if name not in self.tensor:
            fail("%s reads %s, which is not a computed tensor" % (node["name"], name))
        return name

    def channel_const(self, array, channels, where):
        """A TF constant broadcast against NHWC data, in its NCHW form."""
        if array.size == 1:
            return array.reshape([1]).astype(np.float32)
        if array.shape[-1] == channels and array.size == channels:
            return array.reshape([1, channels, 1, 1]).astype(np.float32)
        fail("%s: constant of shape %s does not broadcast per channel" % (where, array.shape))

    def check_nhwc(self, node):
        fmt = attr(node, "data_format", "NHWC")
        if fmt != "NHWC":
            fail("%s: data format %s" % (node["name"], fmt))

    # op handlers; each sets self.shapes[name] and self.tensor[name]
    def Placeholder(self, node):
        shape = [int(d.get("size", -1)) for d in attr_shape(node)]
        if len(shape) == 4 and shape[0] == -1:
            shape[0] = 1  # an open batch size: one picture at a time
        if len(shape) != 4 or min(shape) <= 0:
            fail("input %s needs a fixed NHWC shape, has %s" % (node["name"], shape))
        n, h, w, c = shape
        self.inputs = [helper.make_tensor_value_info(self.input_name, TensorProto.FLOAT,
                                                     [n, c, h, w])]
        self.shapes[node["name"]] = shape
        self.tensor[node["name"]] = self.input_name

    def conv_common(self, node, x, filt, depthwise):
        self.check_nhwc(node)
        n, h, w, c = self.shapes[x]
        strides = attr(node, "strides", [1, 1, 1, 1])
        dilations = attr(node, "dilations", [1, 1, 1, 1]) or [1, 1, 1, 1]
        if strides[0] != 1 or strides[3] != 1 or dilations[0] != 1 or dilations[3] != 1:
            fail("%s: strides or dilations over batch or channels" % node["name"])
        kh, kw = filt.shape[0], filt.shape[1]
        padding = attr(node, "padding")
        if padding == "SAME":
            top, bottom, oh = same_pads(h, kh, strides[1], dilations[1])
            left, right, ow = same_pads(w, kw, strides[2], dilations[2])
        elif padding == "VALID":
            top = bottom = left = right = 0
            oh = (h - (kh - 1) * dilations[1] - 1) // strides[1] + 1
            ow = (w - (kw - 1) * dilations[2] - 1) // strides[2] + 1
        else:
            fail("%s: padding %s" % (node["name"], padding))
        if depthwise:
            if filt.shape[2] != c:
                fail("%s: filter does not match %d channels" % (node["name"], c))
            mult = filt.shape[3]
            weight = filt.transpose(2, 3, 0, 1).reshape(c * mult, 1, kh, kw)
            group, oc = c, c * mult
        else:
            if filt.shape[2] != c:
                fail("%s: filter does not match %d channels" % (node["name"], c))
            weight = filt.transpose(3, 2, 0, 1)
            group, oc = 1, filt.shape[3]
        wname = self.add_init(node["name"] + "/weight", weight.astype(np.float32))
        out = self.out_name(node["name"])
        self.emit("Conv", [self.tensor[x], wname], out, kernel_shape=[kh, kw],
                  strides=strides[1:3], dilations=dilations[1:3], pads=[top, left, bottom, right],
                  group=group)
        self.shapes[node["name"]] = [n, oh, ow, oc]
        self.tensor[node["name"]] = out

    def Conv2D(self, node):
        filt = self.const(node["input"][1])
        if filt is None or filt.ndim != 4:
            fail("%s: the filter must be a 4-D constant" % node["name"])
        self.conv_common(node, self.data_input(node, 0), filt, depthwise=False)

    def DepthwiseConv2dNative(self, node):
        filt = self.const(node["input"][1])
        if filt is None or filt.ndim != 4:
            fail("%s: the filter must be a 4-D constant" % node["name"])
        self.conv_common(node, self.data_input(node, 0), filt, depthwise=True)

    def fused(self, node, depthwise):
        """A convolution with its bias and, optionally, a ReLU or a PReLU (whose slopes are the
        fourth input) folded in by the TF.js converter."""
        ops = node.get("attr", {}).get("fused_ops", {}).get("list", {}).get("s", [])
        ops = [base64.b64decode(o).decode() for o in ops]
        if not ((ops in (["BiasAdd"], ["BiasAdd", "Relu"]) and len(node["input"]) == 3) or
                (ops == ["BiasAdd", "Prelu"] and len(node["input"]) == 4)):
            fail("%s: fused ops %s" % (node["name"], ops))
        filt, bias = self.const(node["input"][1]), self.const(node["input"][2])
        if filt is None or filt.ndim != 4 or bias is None:
            fail("%s: the filter and bias must be constants" % node["name"])
        final = node["name"]
        relu = ops[-1] in ("Relu", "Prelu")
        conv_name = final + "/conv" if relu else final
        self.conv_common(dict(node, name=conv_name), self.data_input(node, 0), filt, depthwise)
        conv = self.made_by[self.tensor[conv_name]]
        channels = self.shapes[conv_name][3]
        if bias.size not in (1, channels):
            fail("%s: bias of %d values for %d channels" % (node["name"], bias.size, channels))
        conv.input.append(self.add_init(final + "/bias", np.broadcast_to(
            bias.reshape(-1).astype(np.float32), [channels]).copy()))
        if ops[-1] == "Prelu":
            self.prelu(final, conv_name, node["input"][3])
        elif relu:
            self.emit("Relu", [self.tensor[conv_name]], self.out_name(final))
            self.shapes[final] = self.shapes[conv_name]
            self.tensor[final] = self.out_name(final)

    def prelu(self, name, x, slopes_name):
        """x where positive, else the channel's slope times x (a constant per channel)."""
        slopes = self.const(slopes_name)
        channels = self.shapes[x][3]
        if slopes is None or slopes.size not in (1, channels):
            fail("%s: the slopes must be a constant per channel" % name)
        slope = self.add_init(name + "/slope", np.broadcast_to(
            slopes.reshape(-1).astype(np.float32), [channels]).reshape(channels, 1, 1).copy())
        self.emit("PRelu", [self.tensor[x], slope], self.out_name(name))
        self.shapes[name] = self.shapes[x]
        self.tensor[name] = self.out_name(name)

    def Prelu(self, node):
        self.prelu(node["name"], self.data_input(node, 0), node["input"][1])

    def FusedConv2D(self, node):
        self.fused(node, depthwise=False)

    def FusedDepthwiseConv2dNative(self, node):
        self.fused(node, depthwise=True)

    def Pad(self, node):
        x = self.data_input(node, 0)
        pads = self.const(node["input"][1])
        if pads is None or pads.shape != (4, 2) or (pads < 0).any():
            fail("%s: the paddings must be a constant 4 x 2" % node["name"])
        order = (0, 3, 1, 2)  # the NHWC rows in NCHW order
        begins, ends = [int(pads[i][0]) for i in order], [int(pads[i][1]) for i in order]
        amounts = self.add_init(node["name"] + "/pads", np.array(begins + ends, dtype=np.int64))
        self.emit("Pad", [self.tensor[x], amounts], self.out_name(node["name"]), mode="constant")
        n, h, w, c = self.shapes[x]
        self.shapes[node["name"]] = [n + begins[0] + ends[0], h + begins[2] + ends[2],
                                     w + begins[3] + ends[3], c + begins[1] + ends[1]]
        self.tensor[node["name"]] = self.out_name(node["name"])

    def DepthToSpace(self, node):
        self.check_nhwc(node)
        x = self.data_input(node, 0)
        size = int(attr(node, "block_size"))
        n, h, w, c = self.shapes[x]
        if size < 1 or c % (size * size):
            fail("%s: %d channels for block size %d" % (node["name"], c, size))
        # TF's NHWC order of the moved values (row offset, column offset, channel) is ONNX's DCR.
        self.emit("DepthToSpace", [self.tensor[x]], self.out_name(node["name"]), blocksize=size,
                  mode="DCR")
        self.shapes[node["name"]] = [n, h * size, w * size, c // (size * size)]
        self.tensor[node["name"]] = self.out_name(node["name"])

    def Conv2DBackpropInput(self, node):
        self.check_nhwc(node)
        sizes, filt = self.const(node["input"][0]), self.const(node["input"][1])
        if sizes is None or filt is None or filt.ndim != 4:
            fail("%s: output size and filter must be constants" % node["name"])
        x = self.data_input(node, 2)
        n, h, w, c = self.shapes[x]
        on, oh, ow, oc = [int(v) for v in sizes]
        kh, kw, fc_out, fc_in = filt.shape
        strides = attr(node, "strides", [1, 1, 1, 1])
        dilations = attr(node, "dilations", [1, 1, 1, 1]) or [1, 1, 1, 1]
        if fc_in != c or fc_out != oc or on != n or dilations != [1, 1, 1, 1]:
            fail("%s: shapes do not fit" % node["name"])
        pads, extra = [], []
        for size, out, k, s in ((h, oh, kh, strides[1]), (w, ow, kw, strides[2])):
            full = (size - 1) * s + k
            if attr(node, "padding") == "VALID":
                total = 0
                if out < full:
                    fail("%s: VALID output smaller than the full one" % node["name"])
            elif attr(node, "padding") == "SAME":
                total = max(full - out, 0)
            else:
                fail("%s: padding %s" % (node["name"], attr(node, "padding")))
            pads.append((total // 2, total - total // 2))
            extra.append(out - (full - total))
        if min(extra) < 0 or max(extra) >= max(strides[1], strides[2]):
            fail("%s: output size cannot be reached" % node["name"])
        wname = self.add_init(node["name"] + "/weight", filt.transpose(3, 2, 0, 1).astype(
            np.float32))
        out = self.out_name(node["name"])
        attrs = dict(kernel_shape=[kh, kw], strides=strides[1:3],
                     pads=[pads[0][0], pads[1][0], pads[0][1], pads[1][1]])
        if max(extra) > 0:
            attrs["output_padding"] = extra
        self.emit("ConvTranspose", [self.tensor[x], wname], out, **attrs)
        self.shapes[node["name"]] = [n, oh, ow, oc]
        self.tensor[node["name"]] = out

    def binary(self, node, op):
        names = [i.split(":")[0] for i in node["input"]]
        if len(names) != 2:
            fail("%s: %s with %d inputs" % (node["name"], op, len(names)))
        consts = [self.const(n) for n in names]
        out = self.out_name(node["name"])
        if consts[0] is not None and consts[1] is not None:
            fail("%s: %s of two constants" % (node["name"], op))
        if consts[0] is None and consts[1] is None:
            a, b = names
            sa, sb = self.shapes[a], self.shapes[b]
            shape = [max(p, q) for p, q in zip(sa, sb)]
            for p, q in zip(sa, sb):
                if p != q and min(p, q) != 1:
                    fail("%s: shapes %s and %s do not broadcast" % (node["name"], sa, sb))
            self.emit(op, [self.tensor[a], self.tensor[b]], out)
            self.shapes[node["name"]] = shape
            self.tensor[node["name"]] = out
            return
        # Constant second, as OpenCV prefers.
        data, value = (names[1], consts[0]) if consts[0] is not None else (names[0], consts[1])
        shape = self.shapes[data]
        if op == "Add" and self.fold_bias(data, value, node["name"]):
            return
        cname = self.add_init(node["name"] + "/const",
                              self.channel_const(value, shape[3], node["name"]))
        self.emit(op, [self.tensor[data], cname], out)
        self.shapes[node["name"]] = shape
        self.tensor[node["name"]] = out

    def fold_bias(self, data, value, name):
        """Makes a per-channel constant added to a bias-less convolution's only use its bias."""
        producer = self.made_by.get(self.tensor[data])
        channels = self.shapes[data][3]
        if (producer is None or producer.op_type not in ("Conv", "ConvTranspose") or
                len(producer.input) != 2 or len(self.users.get(data, [])) != 1 or
                value.size not in (1, channels) or self.tensor[data] in self.finals.values()):
            return False
        bias = np.broadcast_to(value.reshape(-1).astype(np.float32), [channels])
        producer.input.append(self.add_init(name + "/bias", bias))
        out = self.out_name(name)
        producer.output[0] = out
        producer.name = out
        del self.made_by[self.tensor[data]]
        self.made_by[out] = producer
        self.shapes[name] = self.shapes[data]
        self.tensor[name] = out
        return True

    def Add(self, node):
        self.binary(node, "Add")

    AddV2 = Add

    def Mul(self, node):
        found = self.hard_swish_input(node)
        if found is None:
            self.binary(node, "Mul")
            return
        x, scale = found
        out = self.out_name(node["name"])
        if scale == 1:
            self.emit("HardSwish", [self.tensor[x]], out)
        else:
            swish = node["name"] + "/hard_swish"
            self.emit("HardSwish", [self.tensor[x]], swish)
            factor = self.add_init(node["name"] + "/scale", np.array([scale], dtype=np.float32))
            self.emit("Mul", [swish, factor], out)
        self.shapes[node["name"]] = self.shapes[x]
        self.tensor[node["name"]] = out

    def hard_swish_input(self, node):
        """(x, k) when node is (x * c) * relu6(x + 3), that is k * hard_swish(x) with k = 6c, as in
        MobileNetV3; else None. c is 1/6 stored as float16 (0.166626), and k keeps the result equal
        to the graph's own."""
        names = [i.split(":")[0] for i in node.get("input", [])]
        if len(names) != 2:
            return None
        for scaled, relu in (names, names[::-1]):
            s, r = self.nodes.get(scaled), self.nodes.get(relu)
            if not s or not r or s["op"] != "Mul" or r["op"] != "Relu6":
                continue
            add = self.nodes.get(r["input"][0].split(":")[0])
            if not add or add["op"] not in ("Add", "AddV2"):
                continue
            x_scaled = self.const_and_data(s)
            x_shifted = self.const_and_data(add)
            if not x_scaled or not x_shifted or x_scaled[1] != x_shifted[1]:
                continue
            if x_shifted[0] == 3:
                return x_scaled[1], np.float32(x_scaled[0]) * np.float32(6)
        return None

    def const_and_data(self, node):
        """(scalar constant, data input) of a two-input node with one scalar constant."""
        names = [i.split(":")[0] for i in node.get("input", [])]
        if len(names) != 2:
            return None
        for c, d in (names, names[::-1]):
            value = self.const(c)
            if value is not None and value.size == 1 and self.const(d) is None:
                return float(value.reshape(-1)[0]), d
        return None

    def AddN(self, node):
        names = [self.data_input(node, i) for i in range(len(node["input"]))]
        shapes = {tuple(self.shapes[n]) for n in names}
        if len(shapes) != 1:
            fail("%s: AddN of different shapes" % node["name"])
        self.emit("Sum", [self.tensor[n] for n in names], self.out_name(node["name"]))
        self.shapes[node["name"]] = list(shapes.pop())
        self.tensor[node["name"]] = self.out_name(node["name"])

    def unary(self, node, op, **attrs):
        x = self.data_input(node, 0)
        self.emit(op, [self.tensor[x]], self.out_name(node["name"]), **attrs)
        self.shapes[node["name"]] = self.shapes[x]
        self.tensor[node["name"]] = self.out_name(node["name"])

    def Relu(self, node):
        self.unary(node, "Relu")

    def Sigmoid(self, node):
        self.unary(node, "Sigmoid")

    def Relu6(self, node):
        # OpenCV 4.6 reads Clip only with the old min/max attributes, which opset 14 no longer
        # has: clip(x, 0, 6) = 6 * hard_sigmoid(x / 6).
        x = self.data_input(node, 0)
        half = node["name"] + "/unit"
        self.emit("HardSigmoid", [self.tensor[x]], half, alpha=1 / 6, beta=0.0)
        six = self.add_init(node["name"] + "/six", np.array([6], dtype=np.float32))
        self.emit("Mul", [half, six], self.out_name(node["name"]))
        self.shapes[node["name"]] = self.shapes[x]
        self.tensor[node["name"]] = self.out_name(node["name"])

    def pool_window(self, node, h, w):
        """The pooling window's size, strides, ONNX pads [top, left, bottom, right] and output
        height and width, over the picture's height and width only."""
        ksize, strides = attr(node, "ksize"), attr(node, "strides")
        if ksize[0] != 1 or ksize[3] != 1 or strides[0] != 1 or strides[3] != 1:
            fail("%s: pooling over batch or channels" % node["name"])
        padding = attr(node, "padding")
        if padding == "SAME":
            top, bottom, oh = same_pads(h, ksize[1], strides[1], 1)
            left, right, ow = same_pads(w, ksize[2], strides[2], 1)
        elif padding == "VALID":
            top = bottom = left = right = 0
            oh = (h - ksize[1]) // strides[1] + 1
            ow = (w - ksize[2]) // strides[2] + 1
        else:
            fail("%s: padding %s" % (node["name"], padding))
        return ksize[1:3], strides[1:3], [top, left, bottom, right], oh, ow

    def MaxPool(self, node):
        self.check_nhwc(node)
        x = self.data_input(node, 0)
        n, h, w, c = self.shapes[x]
        kernel, strides, pads, oh, ow = self.pool_window(node, h, w)
        self.emit("MaxPool", [self.tensor[x]], self.out_name(node["name"]),
                  kernel_shape=kernel, strides=strides, pads=pads)
        self.shapes[node["name"]] = [n, oh, ow, c]
        self.tensor[node["name"]] = self.out_name(node["name"])

    def AvgPool(self, node):
        self.check_nhwc(node)
        x = self.data_input(node, 0)
        n, h, w, c = self.shapes[x]
        out = self.out_name(node["name"])
        if attr(node, "padding") == "VALID" and attr(node, "ksize")[1:3] == [h, w]:
            self.pool_window(node, h, w)  # checks the window
            self.emit("GlobalAveragePool", [self.tensor[x]], out)
            oh = ow = 1
        else:
            kernel, strides, pads, oh, ow = self.pool_window(node, h, w)
            # TF leaves padded pixels out of the average, as count_include_pad=0 does.
            self.emit("AveragePool", [self.tensor[x]], out, kernel_shape=kernel,
                      strides=strides, pads=pads)
        self.shapes[node["name"]] = [n, oh, ow, c]
        self.tensor[node["name"]] = out

    def ResizeBilinear(self, node):
        x = self.data_input(node, 0)
        size = self.const(node["input"][1])
        if size is None or size.shape != (2,) or (size <= 0).any():
            fail("%s: the size must be a constant of two" % node["name"])
        n, h, w, c = self.shapes[x]
        oh, ow = int(size[0]), int(size[1])
        if attr(node, "align_corners", False):
            mode = "align_corners"
        elif attr(node, "half_pixel_centers", False):
            mode = "half_pixel"
        else:
            mode = "asymmetric"
        out = self.out_name(node["name"])
        if oh % h == 0 and ow % w == 0:
            scales = self.add_init(node["name"] + "/scales",
                                   np.array([1, 1, oh // h, ow // w], dtype=np.float32))
            inputs = [self.tensor[x], "", scales]
        else:
            sizes = self.add_init(node["name"] + "/sizes", np.array([n, c, oh, ow],
                                                                   dtype=np.int64))
            inputs = [self.tensor[x], "", "", sizes]
        self.emit("Resize", inputs, out, mode="linear", coordinate_transformation_mode=mode)
        self.shapes[node["name"]] = [n, oh, ow, c]
        self.tensor[node["name"]] = out

    def Identity(self, node):
        self.unary(node, "Identity")

    def run(self):
        needed = self.needed()
        for name in self.order:
            node = self.nodes[name]
            if name not in needed or node["op"] == "Const":
                continue
            op = "FusedConv2D" if node["op"] == "_FusedConv2D" else node["op"]
            handler = getattr(self, op, None)
            if handler is None or not op[0].isupper():
                fail("unsupported op %s in node %s" % (node["op"], name))
            handler(node)
        outputs = []
        for final in self.output_order:
            if final not in self.tensor:
                fail("the output %s was not computed" % final)
            n, h, w, c = self.shapes[final]
            outputs.append(helper.make_tensor_value_info(self.finals[final], TensorProto.FLOAT,
                                                         [n, c, h, w]))
        graph = helper.make_graph(self.onnx_nodes, "graph", self.inputs, outputs,
                                  self.initializers)
        onnx_common.prune(graph)
        onnx_common.topo_sort(graph)
        onnx_common.open_image_size(graph)
        model = helper.make_model(graph, producer_name="tavlo tfjs_to_onnx",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 7
        return model

    def needed(self):
        """Names the final output depends on, in any order."""
        return onnx_common.needed_nodes(self.nodes, self.output_order,
                                        lambda i: i.split(":")[0], fail)


def attr_shape(node):
    return node.get("attr", {}).get("shape", {}).get("shape", {}).get("dim", [])


def convert(model_path, input_name="image", outputs="mask"):
    with open(model_path) as f:
        model = json.load(f)
    if model.get("format") != "graph-model":
        fail("%s is not a TF.js graph model" % model_path)
    weights = load_weights(model_path, model["weightsManifest"])
    converter = Converter(model, weights, input_name, outputs)
    result = converter.run()
    onnx.checker.check_model(result)
    return result


def main():
    if len(sys.argv) not in (3, 5):
        fail("usage: tfjs_to_onnx.py model.json out.onnx "
             "[input-name output-name | name=tf-node,...]")
    input_name, outputs = sys.argv[3:5] if len(sys.argv) == 5 else ["image", "mask"]
    if "=" in outputs:
        outputs = [tuple(pair.split("=", 1)) for pair in outputs.split(",")]
    onnx_common.save(convert(sys.argv[1], input_name, outputs), sys.argv[2])


if __name__ == "__main__":
    main()
