// camFragment: the camera image (NV12, BT.601 video range) as RGB.
//
// fragmentTexture0: luma plane, one channel. fragmentTexture1: chroma plane,
// Cb in the first channel and Cr in the second, at half size.
// FragmentBuffer0 (32 bytes a draw):
//   crop    the part of the camera image shown in the window, as origin and
//           size in fractions of the image: (left, top, width, height),
//           top-left origin; (0, 0, 1, 1) is the whole image.
//   scaleY  the window shows the central band of that part, scaleY of its
//           height, over the full height of the viewport.
in vec2 viewportUV;
out vec4 fragColor;

uniform sampler2D fragmentTexture0;
uniform sampler2D fragmentTexture1;

layout(std140) uniform FragmentBuffer0 {
    vec4 crop;
    float scaleY;
};

void main() {
    vec2 band = vec2(viewportUV.x, 0.5 + (viewportUV.y - 0.5) * scaleY);
    vec2 imageUV = crop.xy + band * crop.zw;

    float luma = texture(fragmentTexture0, imageUV).r;
    vec2 chroma = texture(fragmentTexture1, imageUV).rg - vec2(128.0 / 255.0);

    float y = 1.164384 * (luma - 16.0 / 255.0);
    vec3 rgb = vec3(y + 1.596027 * chroma.y,
                    y - 0.391762 * chroma.x - 0.812968 * chroma.y,
                    y + 2.017232 * chroma.x);
    fragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
