// camVertex: the four corners of the eye's viewport, from the vertex index
// alone (drawn as a triangle strip of 4, no vertex data), and where each
// corner lies in the viewport: viewportUV (0, 0) is its top-left corner,
// (1, 1) its bottom-right.
out vec2 viewportUV;

void main() {
    // 0: bottom-left, 1: bottom-right, 2: top-left, 3: top-right
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    viewportUV = vec2(corner.x, 1.0 - corner.y);
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
