#!/usr/bin/python3
"""Turns the ISNet (DIS) salient-object model from its fp16 ONNX form into an fp32 graph that runs
at any input height and width that are multiples of 64 (the input and output sizes are left open).

What the original holds that stands in the way, and what this does about it:
- fp16 weights and Cast nodes between fp16 and fp32: weights and constants become fp32 and every
  Cast between the two float types goes away.
- Resize to sizes computed at export time for a 1024 x 1024 input (Shape -> Slice -> Concat with
  constant sizes): each becomes a Resize by constant scales (2x inside the blocks, 2x..32x for the
  side outputs), so other input sizes work too.
- Nodes out of topological order: the graph is re-sorted.
Only the main output ("output", the fused saliency map) is kept; the side outputs and everything
that only feeds them are dropped. The output is byte-for-byte the same on every run.

usage: isnet_fp32.py in.onnx out.onnx
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference

import onnx_common

TRAINED_SIZE = 1024
MAIN_OUTPUT = "output"
FLOATS = (TensorProto.FLOAT, TensorProto.FLOAT16)


def fail(message):
    sys.exit("isnet_fp32: " + message)


def to_fp32(tensor):
    if tensor.data_type != TensorProto.FLOAT16:
        return tensor
    return numpy_helper.from_array(numpy_helper.to_array(tensor).astype(np.float32), tensor.name)


def drop_casts(graph):
    """Removes Cast nodes between fp16 and fp32; consumers read the Cast's input instead."""
    graph_outputs = {o.name for o in graph.output}
    graph_inputs = {i.name for i in graph.input}
    rename = {}
    kept = []
    for node in graph.node:
        if node.op_type != "Cast":
            kept.append(node)
            continue
        to = helper.get_attribute_value(node.attribute[0])
        if to not in FLOATS:
            fail("Cast to type %d in %s is not a float conversion" % (to, node.name))
        src, dst = node.input[0], node.output[0]
        if dst in graph_outputs:
            if src in graph_inputs:
                fail("graph input %s feeds graph output %s directly" % (src, dst))
            rename[src] = dst  # the producer of src writes the graph output directly
        else:
            rename[dst] = src

    def resolve(name):
        seen = set()
        while name in rename and name not in seen:
            seen.add(name)
            name = rename[name]
        return name

    for node in kept:
        for i, name in enumerate(node.input):
            node.input[i] = resolve(name)
        for i, name in enumerate(node.output):
            node.output[i] = resolve(name)
    del graph.node[:]
    graph.node.extend(kept)


def known_shapes(model):
    """Tensor name -> shape (None for an unknown dimension) by ONNX shape inference, run on a copy
    that lists the weights as shaped inputs: serialising 170 MB of weights would cost seconds."""
    graph = model.graph
    shell = helper.make_graph(
        graph.node, graph.name,
        list(graph.input) + [
            helper.make_tensor_value_info(t.name, t.data_type, list(t.dims))
            for t in graph.initializer
        ], graph.output)
    shell_model = helper.make_model(shell, opset_imports=model.opset_import)
    shell_model.ir_version = model.ir_version
    inferred = shape_inference.infer_shapes(shell_model, strict_mode=True)
    shapes = {}
    g = inferred.graph
    for value in list(g.value_info) + list(g.input) + list(g.output):
        dims = value.type.tensor_type.shape.dim
        shapes[value.name] = [d.dim_value if d.HasField("dim_value") else None for d in dims]
    return shapes


def constant_value(graph, name):
    for init in graph.initializer:
        if init.name == name:
            return numpy_helper.to_array(init)
    for node in graph.node:
        if node.op_type == "Constant" and node.output[0] == name:
            return numpy_helper.to_array(node.attribute[0].t)
    return None


def target_size(graph, resize):
    """[h, w] from the Concat(Slice(Shape(x)), constant [h, w]) that feeds a Resize's sizes."""
    concat = next((n for n in graph.node if resize.input[3] in n.output), None)
    if concat is None or concat.op_type != "Concat" or len(concat.input) != 2:
        fail("unexpected sizes for Resize " + resize.output[0])
    hw = constant_value(graph, concat.input[1])
    if hw is None or hw.shape != (2,) or (hw <= 0).any():
        fail("unexpected sizes for Resize " + resize.output[0])
    return [int(hw[0]), int(hw[1])]


def convert(model):
    graph = model.graph
    for i, init in enumerate(graph.initializer):
        graph.initializer[i].CopyFrom(to_fp32(init))
    for node in graph.node:
        for attr in node.attribute:
            if attr.type == onnx.AttributeProto.TENSOR:
                attr.t.CopyFrom(to_fp32(attr.t))
    drop_casts(graph)
    del graph.value_info[:]
    for value in list(graph.input) + list(graph.output):
        if value.type.tensor_type.elem_type == TensorProto.FLOAT16:
            value.type.tensor_type.elem_type = TensorProto.FLOAT

    # Keep only the main output, then prune what no longer feeds it.
    outputs = [o for o in graph.output if o.name == MAIN_OUTPUT]
    if not outputs:
        fail("no output named " + MAIN_OUTPUT)
    del graph.output[:]
    graph.output.extend(outputs)
    onnx_common.prune(graph)
    onnx_common.topo_sort(graph)

    # Each Resize's target size is the constant in Concat(Slice(Shape(x)), [h, w]); its input size
    # comes from shape inference at the trained size. A Resize fixed in one round makes the sizes
    # after it known for the next.
    scales_made = {}
    while True:
        shapes = known_shapes(model)
        pending = [n for n in graph.node if n.op_type == "Resize" and len(n.input) == 4]
        if not pending:
            break
        fixed = 0
        for node in pending:
            src = shapes.get(node.input[0])
            if not src or len(src) != 4 or None in src:
                continue
            dst = src[:2] + target_size(graph, node)
            if any(d % s for s, d in zip(src[2:], dst[2:])):
                fail("Resize %s is not a whole-number upscale: %s -> %s" % (node.output[0], src,
                                                                           dst))
            factor = (dst[2] // src[2], dst[3] // src[3])
            name = scales_made.get(factor)
            if name is None:
                name = "resize_scales_%dx%d" % factor
                scales = np.array([1, 1, factor[0], factor[1]], dtype=np.float32)
                graph.initializer.append(numpy_helper.from_array(scales, name))
                scales_made[factor] = name
            data = node.input[0]
            del node.input[:]
            node.input.extend([data, "", name])
            fixed += 1
        if not fixed:
            fail("cannot tell the input size of Resize " + pending[0].output[0])
    onnx_common.open_image_size(graph)
    onnx_common.prune(graph)
    onnx_common.topo_sort(graph)
    return model


def main():
    if len(sys.argv) != 3:
        fail("usage: isnet_fp32.py in.onnx out.onnx")
    model = onnx.load(sys.argv[1])
    if model.graph.input[0].type.tensor_type.shape.dim[2].dim_value != TRAINED_SIZE:
        fail("unexpected input size")
    convert(model)
    onnx.checker.check_model(model)
    onnx_common.save(model, sys.argv[2])


if __name__ == "__main__":
    main()
