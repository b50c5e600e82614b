#version 450
// Fisheye stitch compute shader: one invocation per preview pixel. Computes the same geometry as
// the CPU projection with a single blending band: view direction, sphere orientation, both
// equidistant fisheye reads, gains and the seam blend.
//
// Every bounds test is written positively (inside when all comparisons hold) so that a NaN
// position counts as outside instead of slipping into an out-of-bounds read.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

// The inputs are texel buffers over the uploaded floats: the sources one float per texel (R, G, B
// of a pixel in turn), the profile one entry per texel (seam latitude, feather, UP local gain,
// DOWN local gain).
layout(set = 0, binding = 0) uniform samplerBuffer up_pixels;
layout(set = 0, binding = 1) uniform samplerBuffer down_pixels;
layout(set = 0, binding = 2) uniform samplerBuffer seam_profile;
// The view direction's terms of each output row, (cos, sin) of its latitude, then of each column,
// (sin, cos) of its longitude.
layout(set = 0, binding = 5) uniform samplerBuffer view_terms;
layout(std430, set = 0, binding = 3) buffer OutputPixels { vec4 output_pixels[]; };

layout(std140, set = 0, binding = 4) uniform StitchShaderParams {
    uint up_width;
    uint up_height;
    uint down_width;
    uint down_height;
    uint output_width;
    uint output_height;
    uint seam_count;
    uint padding0;
    float fov_radians;
    float seam_feather_radians;
    float up_center_x;
    float up_center_y;
    float up_radius_scale;
    float up_yaw;
    float up_roll;
    float down_center_x;
    float down_center_y;
    float down_radius_scale;
    float down_yaw;
    float down_roll;
    float sphere_yaw;
    float sphere_pitch;
    float sphere_roll;
    float up_gain_r;
    float up_gain_g;
    float up_gain_b;
    float down_gain_r;
    float down_gain_g;
    float down_gain_b;
    float padding1;
    float padding2;
    float padding3;
    // The fixed trigonometry of the angles above (gpu/shader_constants.h).
    float sphere_yaw_cos;
    float sphere_yaw_sin;
    float sphere_pitch_cos;
    float sphere_pitch_sin;
    float sphere_roll_cos;
    float sphere_roll_sin;
    float up_yaw_cos;
    float up_yaw_sin;
    float up_roll_cos;
    float up_roll_sin;
    float down_yaw_cos;
    float down_yaw_sin;
    float down_roll_cos;
    float down_roll_sin;
    float padding4;
    float padding5;
} params;

const float kTwoPi = 6.28318531;

// GLSL leaves atan(0, 0) undefined; the lens axis and the poles reach it. 0 there, as in C.
float atan2_safe(float y, float x) {
    return (x == 0.0 && y == 0.0) ? 0.0 : atan(y, x);
}

// s^2 (3 - 2s) on s already clamped to 0..1.
float smooth01(float s) {
    return s * s * (3.0 - 2.0 * s);
}

// Rotations by an angle given as (cos, sin).
vec3 rotate_y(vec3 d, vec2 a) {
    return vec3(d.x * a.x + d.z * a.y, d.y, -d.x * a.y + d.z * a.x);
}

vec3 rotate_x(vec3 d, vec2 b) {
    return vec3(d.x, d.y * b.x - d.z * b.y, d.y * b.y + d.z * b.x);
}

vec3 rotate_z(vec3 d, vec2 a) {
    return vec3(d.x * a.x - d.y * a.y, d.x * a.y + d.y * a.x, d.z);
}

vec3 pixel_at(bool up, uint index) {
    int i = int(3u * index);
    if (up)
        return vec3(texelFetch(up_pixels, i).r, texelFetch(up_pixels, i + 1).r,
                    texelFetch(up_pixels, i + 2).r);
    return vec3(texelFetch(down_pixels, i).r, texelFetch(down_pixels, i + 1).r,
                texelFetch(down_pixels, i + 2).r);
}

// Bilinear read at a point inside the image (locate_lens has checked it).
vec3 read_bilinear(bool up, vec2 p) {
    uint width = up ? params.up_width : params.down_width;
    uint height = up ? params.up_height : params.down_height;
    uint x0 = uint(floor(p.x));
    uint y0 = uint(floor(p.y));
    uint x1 = min(x0 + 1u, width - 1u);
    uint y1 = min(y0 + 1u, height - 1u);
    float fx = p.x - float(x0);
    float fy = p.y - float(y0);
    return pixel_at(up, y0 * width + x0) * ((1.0 - fx) * (1.0 - fy)) +
           pixel_at(up, y0 * width + x1) * (fx * (1.0 - fy)) +
           pixel_at(up, y1 * width + x0) * ((1.0 - fx) * fy) +
           pixel_at(up, y1 * width + x1) * (fx * fy);
}

// Where direction d lands in one lens's image by the equidistant fisheye model (axis +y for UP,
// -y for DOWN); false when it lies outside the field of view or the image (or is not a number).
bool locate_lens(bool up, vec3 d, out vec2 p) {
    uint width = up ? params.up_width : params.down_width;
    uint height = up ? params.up_height : params.down_height;
    float center_x = up ? params.up_center_x : params.down_center_x;
    float center_y = up ? params.up_center_y : params.down_center_y;
    float radius_scale = up ? params.up_radius_scale : params.down_radius_scale;
    vec2 yaw = up ? vec2(params.up_yaw_cos, params.up_yaw_sin)
                  : vec2(params.down_yaw_cos, params.down_yaw_sin);
    vec2 roll = up ? vec2(params.up_roll_cos, params.up_roll_sin)
                   : vec2(params.down_roll_cos, params.down_roll_sin);
    float axis = up ? 1.0 : -1.0;

    p = vec2(-1.0);
    if (width == 0u || height == 0u) return false;
    float theta = acos(clamp(axis * d.y, -1.0, 1.0));
    float half_fov = params.fov_radians * 0.5;
    if (!(theta <= half_fov)) return false;
    vec3 r = rotate_y(d, yaw);
    float w = float(width);
    float h = float(height);
    float max_radius = (min(w, h) - 1.0) * 0.5;
    float radius = theta / half_fov * max_radius * radius_scale;
    // The angle around the axis from the normalised horizontal part, as the CPU projection
    // takes it, then turned by the roll: no atan2, sin or cos per pixel. Straight along the
    // axis the angle is 0 before the roll.
    float rz = axis * r.z;
    float n = sqrt(r.x * r.x + rz * rz);
    float sa = n > 0.0 ? r.x / n : 0.0;
    float ca = n > 0.0 ? rz / n : 1.0;
    float sin_psi = sa * roll.x + ca * roll.y;
    float cos_psi = ca * roll.x - sa * roll.y;
    vec2 center = vec2((w - 1.0) * 0.5 + center_x * w, (h - 1.0) * 0.5 + center_y * h);
    p = vec2(center.x + radius * sin_psi, center.y - radius * cos_psi);
    return p.x >= 0.0 && p.y >= 0.0 && p.x <= w - 1.0 && p.y <= h - 1.0;
}

void main() {
    uint x = gl_GlobalInvocationID.x;
    uint y = gl_GlobalInvocationID.y;
    if (x >= params.output_width || y >= params.output_height) return;

    vec2 row = texelFetch(view_terms, int(y)).xy;
    vec2 column = texelFetch(view_terms, int(params.output_height + x)).xy;
    vec3 d = vec3(row.x * column.x, row.y, row.x * column.y);
    d = rotate_y(d, vec2(params.sphere_yaw_cos, params.sphere_yaw_sin));
    d = rotate_x(d, vec2(params.sphere_pitch_cos, params.sphere_pitch_sin));
    d = rotate_z(d, vec2(params.sphere_roll_cos, params.sphere_roll_sin));

    float source_latitude = asin(clamp(d.y, -1.0, 1.0));
    float source_longitude = atan2_safe(d.x, d.z);
    float u = fract(0.5 - source_longitude / kTwoPi);

    float position = u * float(params.seam_count);
    float base = floor(position);
    // The position lies in 0 .. seam_count (seam_count itself only where u rounds up to 1), so
    // the wrap is one step, without the integer division a software device does lane by lane;
    // the min() also keeps a position that is not a number inside the profile.
    uint first = min(uint(base), params.seam_count);
    first = first == params.seam_count ? 0u : first;
    uint second = first + 1u == params.seam_count ? 0u : first + 1u;
    float f = position - base;
    vec4 entry = texelFetch(seam_profile, int(first)) * (1.0 - f) +
                 texelFetch(seam_profile, int(second)) * f;

    float fade = clamp((abs(source_latitude) - 0.17453292) / 0.31415927, 0.0, 1.0);
    float influence = 1.0 - smooth01(fade);
    float up_local = 1.0 + (entry.z - 1.0) * influence;
    float down_local = 1.0 + (entry.w - 1.0) * influence;

    vec2 up_point;
    vec2 down_point;
    bool has_up = locate_lens(true, d, up_point);
    bool has_down = locate_lens(false, d, down_point);
    // UP's share of the result: 1 or 0 where one lens sees the direction, the seam blend where
    // both do.
    float weight = has_up ? 1.0 : 0.0;
    if (has_up && has_down) {
        float feather = entry.y;
        float delta = source_latitude - entry.x;
        // A zero feather is a hard seam; the division below would give NaN at delta 0.
        if (feather > 0.0)
            weight = smooth01(clamp((delta + feather) / (2.0 * feather), 0.0, 1.0));
        else
            weight = delta >= 0.0 ? 1.0 : 0.0;
    }
    // A lens with no share is not read at all: away from the narrow seam band only one is, which
    // halves the reads, the bulk of the work on a software device.
    vec3 result = vec3(0.0);
    if (weight > 0.0) {
        vec3 up_value = read_bilinear(true, up_point) *
                        (up_local * vec3(params.up_gain_r, params.up_gain_g, params.up_gain_b));
        result = up_value * weight;
    }
    if (has_down && weight < 1.0) {
        vec3 down_value =
            read_bilinear(false, down_point) *
            (down_local * vec3(params.down_gain_r, params.down_gain_g, params.down_gain_b));
        result += down_value * (1.0 - weight);
    }
    output_pixels[y * params.output_width + x] = vec4(result, 1.0);
}
