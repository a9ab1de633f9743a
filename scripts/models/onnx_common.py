"""Graph helpers shared by the model converters: pruning, a stable topological order and a
byte-for-byte reproducible save."""
import heapq
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from npm_fetch import write_if_changed  # noqa: E402


def needed_nodes(nodes, outputs, node_of, fail):
    """Names of the TF.js graph's nodes the outputs depend on, in any order. node_of turns an input
    reference ("name:1") into the node's name; fail ends the conversion with a message."""
    seen, stack = set(), list(outputs)
    while stack:
        name = stack.pop()
        if name in seen:
            continue
        if name not in nodes:
            fail("the graph refers to a missing node " + name)
        seen.add(name)
        stack.extend(node_of(i) for i in nodes[name].get("input", []))
    return seen


def prune(graph):
    """Drops nodes and initializers that do not feed a graph output."""
    needed = {o.name for o in graph.output}
    kept = []
    for node in reversed(list(graph.node)):
        if any(name in needed for name in node.output):
            kept.append(node)
            needed.update(name for name in node.input if name)
    kept.reverse()
    del graph.node[:]
    graph.node.extend(kept)
    inits = [t for t in graph.initializer if t.name in needed]
    del graph.initializer[:]
    graph.initializer.extend(inits)


def topo_sort(graph):
    """Orders nodes so that each comes after the producers of its inputs. Ties keep the original
    order, so the result depends only on the graph. Fails on a cycle or a missing producer."""
    nodes = list(graph.node)
    available = {i.name for i in graph.input} | {t.name for t in graph.initializer} | {""}
    producer = {}
    for index, node in enumerate(nodes):
        for name in node.output:
            producer[name] = index
    waiting = []
    users = [[] for _ in nodes]
    ready = []
    for index, node in enumerate(nodes):
        deps = set()
        for name in node.input:
            if name in available:
                continue
            if name not in producer:
                raise ValueError("no producer for " + name)
            deps.add(producer[name])
        waiting.append(len(deps))
        for dep in deps:
            users[dep].append(index)
        if not deps:
            heapq.heappush(ready, index)
    order = []
    while ready:
        index = heapq.heappop(ready)
        order.append(index)
        for user in users[index]:
            waiting[user] -= 1
            if waiting[user] == 0:
                heapq.heappush(ready, user)
    if len(order) != len(nodes):
        raise ValueError("the graph has a cycle")
    del graph.node[:]
    graph.node.extend(nodes[i] for i in order)


def open_image_size(graph):
    """Leaves the height and width of every NCHW graph input and output open ("height", "width"),
    so that one file serves every input size the layers allow; shapes inferred at the export
    size are dropped with them."""
    for value in list(graph.input) + list(graph.output):
        dims = value.type.tensor_type.shape.dim
        if len(dims) != 4:
            raise ValueError("%s is not NCHW" % value.name)
        for dim, name in ((dims[2], "height"), (dims[3], "width")):
            dim.Clear()
            dim.dim_param = name
    del graph.value_info[:]


def write_atomic(path, data):
    """Replaces path with data unless it already holds exactly that, so an unchanged file keeps
    its time and the steps after it need not run again."""
    write_if_changed(os.path.abspath(path), data)


def save(model, path):
    """Writes the model atomically; protobuf serialisation of the same content gives the same
    bytes, so equal inputs give equal files."""
    write_atomic(path, model.SerializeToString(deterministic=True))
