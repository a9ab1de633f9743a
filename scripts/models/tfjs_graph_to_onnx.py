#!/usr/bin/python3
"""Converts a TensorFlow.js graph model into an ONNX graph op by op, keeping every tensor in the
layout the TF graph gives it.

tfjs_to_onnx.py turns an NHWC image network into an NCHW one; that does not fit graphs that were
themselves converted from NCHW networks (NanoDet: a Transpose around every convolution, channel
shuffles, reshapes and splits along fixed axes). Here each TF op becomes its ONNX twin on the
same tensor; the NHWC-only ops (Conv2D, MaxPool, ResizeBilinear) are wrapped in Transposes to
NCHW and back, which ONNX Runtime's transpose optimiser merges with the graph's own Transposes.
Nodes whose inputs are all constants are computed here (NumPy) and stored as constants. The
input keeps its TF shape, which must be fixed; every signature output becomes a graph output, in
the order of their names. An op not listed in HANDLERS stops the conversion with its name.

usage: tfjs_graph_to_onnx.py model.json out.onnx
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import onnx_common
from tfjs_to_onnx import attr, attr_shape, load_weights

OPSET = 14
TO_NCHW = [0, 3, 1, 2]
TO_NHWC = [0, 2, 3, 1]


def fail(message):
    sys.exit("tfjs_graph_to_onnx: " + message)


def tf_name(ref):
    """The node a TF input reference names, and which of its outputs ("name:1" -> 1)."""
    if ref.startswith("^"):
        fail("control dependency %s" % ref)
    name, _, index = ref.partition(":")
    return name, int(index) if index else 0


class Converter:

    def __init__(self, model, weights):
        self.nodes = {n["name"]: n for n in model["modelTopology"]["node"]}
        self.order = [n["name"] for n in model["modelTopology"]["node"]]
        self.weights = weights
        self.consts = {}  # TF tensor reference -> NumPy value (constants and folded nodes)
        self.tensor = {}  # TF tensor reference -> ONNX tensor name
        self.onnx_nodes = []
        self.initializers = []
        self.inputs = []
        outputs = model.get("signature", {}).get("outputs", {})
        if not outputs:
            fail("the signature names no outputs")
        self.outputs = sorted(v["name"].split(":")[0] for v in outputs.values())
        self.output_shapes = {
            v["name"].split(":")[0]: [int(d.get("size", -1)) for d in v.get("tensorShape", {}).get(
                "dim", [])] for v in outputs.values()}

    # --- helpers ----------------------------------------------------------------------------------
    def ref(self, name, index=0):
        return name if index == 0 else "%s:%d" % (name, index)

    def value(self, ref):
        name, index = tf_name(ref)
        return self.consts.get(self.ref(name, index))

    def onnx_input(self, ref):
        """The ONNX tensor of a TF input; a constant becomes an initializer when first used."""
        name, index = tf_name(ref)
        key = self.ref(name, index)
        if key in self.tensor:
            return self.tensor[key]
        if key in self.consts:
            value = self.consts[key]
            onnx_name = key.replace(":", "_") + "/const"
            self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(value),
                                                             onnx_name))
            self.tensor[key] = onnx_name
            return onnx_name
        fail("%s is neither computed nor constant" % key)

    def init(self, name, array):
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def emit(self, op, inputs, output, **attrs):
        self.onnx_nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    def result(self, node, onnx_name, index=0):
        self.tensor[self.ref(node["name"], index)] = onnx_name

    def const_input(self, node, index, what):
        value = self.value(node["input"][index])
        if value is None:
            fail("%s: %s must be a constant" % (node["name"], what))
        return value

    def nhwc_op(self, node, op, inputs, **attrs):
        """An NCHW ONNX op applied to NHWC data, between two Transposes."""
        x = self.onnx_input(node["input"][0])
        base = node["name"]
        nchw = self.emit("Transpose", [x], base + "/nchw", perm=TO_NCHW)
        inner = self.emit(op, [nchw] + inputs, base + "/op", **attrs)
        self.result(node, self.emit("Transpose", [inner], base, perm=TO_NHWC))

    def check_nhwc(self, node):
        if attr(node, "data_format", "NHWC") != "NHWC":
            fail("%s: data format %s" % (node["name"], attr(node, "data_format")))

    def window(self, node, kernel):
        strides = attr(node, "strides", [1, 1, 1, 1])
        dilations = attr(node, "dilations", [1, 1, 1, 1]) or [1, 1, 1, 1]
        if strides[0] != 1 or strides[3] != 1 or dilations[0] != 1 or dilations[3] != 1:
            fail("%s: strides or dilations over batch or channels" % node["name"])
        padding = attr(node, "padding")
        if padding == "VALID":
            auto = "VALID"
        elif padding == "SAME":
            auto = "SAME_UPPER"  # TF's SAME: the odd pixel of padding at the end
        else:
            fail("%s: padding %s" % (node["name"], padding))
        return dict(kernel_shape=kernel, strides=strides[1:3], auto_pad=auto), dilations[1:3]

    # --- folding ----------------------------------------------------------------------------------
    FOLD = {
        "Add": lambda a, b: a + b,
        "AddV2": lambda a, b: a + b,
        "Identity": lambda a: a,
    }

    def fold(self, node):
        """Computes a node whose inputs are all constant; False when it cannot."""
        if node["op"] == "Const":
            if node["name"] not in self.weights:
                fail("constant %s has no weights" % node["name"])
            self.consts[node["name"]] = self.weights[node["name"]]
            return True
        inputs = [self.value(i) for i in node.get("input", [])]
        if not inputs or any(v is None for v in inputs):
            return False
        if node["op"] == "SparseToDense":
            indices, shape, values, default = inputs
            out = np.full(shape.astype(np.int64), default, dtype=default.dtype)
            values = np.broadcast_to(values, [indices.shape[0]]) if indices.size else values
            for k in range(indices.shape[0]):
                out[tuple(np.atleast_1d(indices[k]).astype(np.int64))] = values[k]
            self.consts[node["name"]] = out
            return True
        if node["op"] in self.FOLD:
            self.consts[node["name"]] = np.asarray(self.FOLD[node["op"]](*inputs))
            return True
        fail("%s: %s of constants" % (node["name"], node["op"]))

    # --- op handlers ------------------------------------------------------------------------------
    def Placeholder(self, node):
        dims = [int(d.get("size", -1)) for d in attr_shape(node)]
        if not dims or min(dims) <= 0:
            fail("input %s needs a fixed shape, has %s" % (node["name"], dims))
        if self.inputs:
            fail("more than one input")
        self.inputs.append(helper.make_tensor_value_info(node["name"], TensorProto.FLOAT, dims))
        self.result(node, node["name"])

    def Identity(self, node):
        self.result(node, self.emit("Identity", [self.onnx_input(node["input"][0])],
                                    node["name"]))

    def binary(self, node, op):
        a, b = (self.onnx_input(i) for i in node["input"])
        self.result(node, self.emit(op, [a, b], node["name"]))

    def Add(self, node):
        self.binary(node, "Add")

    AddV2 = Add

    def Sigmoid(self, node):
        self.result(node, self.emit("Sigmoid", [self.onnx_input(node["input"][0])],
                                    node["name"]))

    def LeakyRelu(self, node):
        self.result(node, self.emit("LeakyRelu", [self.onnx_input(node["input"][0])],
                                    node["name"], alpha=float(attr(node, "alpha", 0.2))))

    def Transpose(self, node):
        perm = self.const_input(node, 1, "the permutation")
        self.result(node, self.emit("Transpose", [self.onnx_input(node["input"][0])],
                                    node["name"], perm=[int(p) for p in perm]))

    def Reshape(self, node):
        shape = self.const_input(node, 1, "the shape").astype(np.int64).reshape(-1)
        target = self.init(node["name"] + "/shape", shape)
        self.result(node, self.emit("Reshape", [self.onnx_input(node["input"][0]), target],
                                    node["name"]))

    def pad(self, node, constant):
        pads = self.const_input(node, 1, "the paddings").astype(np.int64)
        if pads.ndim != 2 or pads.shape[1] != 2:
            fail("%s: paddings of shape %s" % (node["name"], pads.shape))
        inputs = [self.onnx_input(node["input"][0]),
                  self.init(node["name"] + "/pads", np.concatenate([pads[:, 0], pads[:, 1]]))]
        if constant is not None:
            inputs.append(self.init(node["name"] + "/value", np.array(constant,
                                                                      dtype=np.float32)))
        self.result(node, self.emit("Pad", inputs, node["name"], mode="constant"))

    def Pad(self, node):
        self.pad(node, None)

    def PadV2(self, node):
        value = self.const_input(node, 2, "the padding value").reshape(-1)
        if value.size != 1:
            fail("%s: padding value of shape %s" % (node["name"], value.shape))
        # float32's lowest stands for -infinity in the graph (padding before a max pool); ONNX
        # takes it as it is.
        self.pad(node, value[0])

    def ConcatV2(self, node):
        axis = int(self.const_input(node, len(node["input"]) - 1, "the axis"))
        inputs = [self.onnx_input(i) for i in node["input"][:-1]]
        self.result(node, self.emit("Concat", inputs, node["name"], axis=axis))

    def SplitV(self, node):
        sizes = self.const_input(node, 1, "the sizes").astype(np.int64).reshape(-1)
        axis = int(self.const_input(node, 2, "the axis"))
        if (sizes < 0).any():
            fail("%s: a split size is left open" % node["name"])
        outs = ["%s/%d" % (node["name"], k) for k in range(len(sizes))]
        self.onnx_nodes.append(helper.make_node(
            "Split", [self.onnx_input(node["input"][0]),
                      self.init(node["name"] + "/sizes", sizes)], outs, name=node["name"],
            axis=axis))
        for k, out in enumerate(outs):
            self.result(node, out, k)

    def Conv2D(self, node):
        self.check_nhwc(node)
        filt = self.const_input(node, 1, "the filter")
        if filt.ndim != 4:
            fail("%s: filter of shape %s" % (node["name"], filt.shape))
        attrs, dilations = self.window(node, [int(filt.shape[0]), int(filt.shape[1])])
        weight = self.init(node["name"] + "/weight",
                           filt.transpose(3, 2, 0, 1).astype(np.float32))
        self.nhwc_op(node, "Conv", [weight], dilations=dilations, **attrs)

    def MaxPool(self, node):
        self.check_nhwc(node)
        ksize = attr(node, "ksize")
        if ksize[0] != 1 or ksize[3] != 1:
            fail("%s: pooling over batch or channels" % node["name"])
        attrs, _ = self.window(node, ksize[1:3])
        self.nhwc_op(node, "MaxPool", [], **attrs)

    def ResizeBilinear(self, node):
        size = self.const_input(node, 1, "the size").astype(np.int64).reshape(-1)
        if size.shape != (2,) or (size <= 0).any():
            fail("%s: the size must be two positive numbers" % node["name"])
        if attr(node, "align_corners", False):
            mode = "align_corners"
        elif attr(node, "half_pixel_centers", False):
            mode = "half_pixel"
        else:
            mode = "asymmetric"
        # The output size's batch and channels come from the data, so no shape is tracked here.
        base = node["name"]
        x = self.onnx_input(node["input"][0])
        nchw = self.emit("Transpose", [x], base + "/nchw", perm=TO_NCHW)
        shape = self.emit("Shape", [nchw], base + "/shape")
        lead = self.emit("Slice", [shape, self.init(base + "/zero", np.array([0])),
                                   self.init(base + "/two", np.array([2]))], base + "/lead")
        sizes = self.emit("Concat", [lead, self.init(base + "/size", size)], base + "/sizes",
                          axis=0)
        inner = self.emit("Resize", [nchw, "", "", sizes], base + "/op", mode="linear",
                          coordinate_transformation_mode=mode)
        self.result(node, self.emit("Transpose", [inner], base, perm=TO_NHWC))

    # --- driver -----------------------------------------------------------------------------------
    def needed(self):
        return onnx_common.needed_nodes(self.nodes, self.outputs, lambda i: tf_name(i)[0], fail)

    def run(self):
        needed = self.needed()
        for name in self.order:
            if name not in needed:
                continue
            node = self.nodes[name]
            if self.fold(node):
                continue
            handler = getattr(self, node["op"], None)
            if handler is None or not node["op"][0].isupper():
                fail("unsupported op %s in node %s" % (node["op"], name))
            handler(node)
        if not self.inputs:
            fail("the graph has no input")
        outputs = []
        for name in self.outputs:
            if name not in self.tensor:
                fail("the output %s was not computed" % name)
            out = self.emit("Identity", [self.tensor[name]], name + ":0")
            dims = [d if d > 0 else "d%d" % k for k, d in enumerate(self.output_shapes[name])]
            outputs.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, dims))
        graph = helper.make_graph(self.onnx_nodes, "graph", self.inputs, outputs,
                                  self.initializers)
        onnx_common.prune(graph)
        onnx_common.topo_sort(graph)
        model = helper.make_model(graph, producer_name="tavlo tfjs_graph_to_onnx",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 7
        return model


def convert(model_path):
    with open(model_path) as f:
        model = json.load(f)
    if model.get("format") != "graph-model":
        fail("%s is not a TF.js graph model" % model_path)
    weights = load_weights(model_path, model["weightsManifest"])
    result = Converter(model, weights).run()
    onnx.checker.check_model(result)
    return result


def main():
    if len(sys.argv) != 3:
        fail("usage: tfjs_graph_to_onnx.py model.json out.onnx")
    onnx_common.save(convert(sys.argv[1]), sys.argv[2])


if __name__ == "__main__":
    main()
