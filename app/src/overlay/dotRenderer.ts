// Draws one DotFrame with WebGL2 on a transparent canvas.
import { IDLE_RADIUS, OPEN_RADIUS, type DotFrame } from './dotAnimator';
import { FRAGMENT_SHADER, VERTEX_SHADER } from './dotShaders';

// Uniforms that take a frame value as it is.
const FRAME_UNIFORMS = [
  ['u_open', 'openness'],
  ['u_pop_tension', 'popTension'],
  ['u_pop_burst', 'popBurst'],
  ['u_liquid_bloom', 'liquidBloom'],
  ['u_liquid_front', 'liquidFront'],
  ['u_energy', 'energy'],
  ['u_speech', 'speech'],
  ['u_attack', 'attack'],
  ['u_impulse', 'impulse'],
  ['u_deform', 'deform'],
  ['u_shape', 'shapePhase'],
  ['u_flow', 'flowPhase'],
  ['u_wave', 'wavePhase'],
] as const satisfies ReadonlyArray<readonly [string, keyof DotFrame]>;

const UNIFORMS = [
  'u_res',
  'u_time',
  'u_radius',
  'u_idle_radius',
  'u_reactive_spill',
  'u_flat',
  ...FRAME_UNIFORMS.map(([name]) => name),
] as const;

/** The canvas's wanted size in device pixels, and the device pixel ratio. */
export interface DotSurface {
  width: number;
  height: number;
  ratio: number;
}

export interface DotRenderer {
  /** What the next render draws on. */
  surface(): DotSurface;
  /** Draws on `on`, a `surface()` read for this frame (the caller compares it with the last). */
  render(frame: DotFrame, time: number, on: DotSurface): void;
}

/** The open dot is drawn with a radius of about 13 px that the voice moves by at most 0.45 px. */
export function drawnRadius(radius: number, openness: number): number {
  const open = 13 + 0.45 * Math.tanh((radius - OPEN_RADIUS) / 1.5);
  return radius + (open - radius) * openness;
}

function compile(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader {
  const shader = gl.createShader(type);
  if (!shader) throw new Error('Shader: createShader failed');
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(shader) ?? '';
    gl.deleteShader(shader);
    throw new Error(`Shader: ${log}`);
  }
  return shader;
}

/** `flat`: drawn for a window that nothing composites (see flatOutline.ts). */
export function createDotRenderer(canvas: HTMLCanvasElement, flat = false): DotRenderer {
  const gl = canvas.getContext('webgl2', {
    alpha: true,
    premultipliedAlpha: true,
    // The page shows the canvas some frames after it drew (the resting pill is drawn once, while
    // the page is still hidden), and WebKit repaints it from its buffer whenever the window is
    // exposed (each new shape exposes it): a buffer not kept is clear by then.
    preserveDrawingBuffer: true,
    antialias: false,
    depth: false,
    stencil: false,
  });
  if (!gl) throw new Error('WebGL2 nicht verfügbar');

  const program = gl.createProgram();
  if (!program) throw new Error('Link: createProgram failed');
  gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER));
  gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    throw new Error(`Link: ${gl.getProgramInfoLog(program) ?? ''}`);
  }
  const location = {} as Record<string, WebGLUniformLocation | null>;
  for (const name of UNIFORMS) location[name] = gl.getUniformLocation(program, name);
  const vertexArray = gl.createVertexArray();

  const surface = (): DotSurface => {
    const ratio = window.devicePixelRatio || 1;
    return {
      width: Math.round(canvas.clientWidth * ratio),
      height: Math.round(canvas.clientHeight * ratio),
      ratio,
    };
  };

  return {
    surface,
    render(frame, time, { width, height, ratio }) {
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      gl.viewport(0, 0, canvas.width, canvas.height);

      gl.useProgram(program);
      gl.uniform2f(location.u_res, canvas.width, canvas.height);
      gl.uniform1f(location.u_time, time);
      gl.uniform1f(location.u_radius, drawnRadius(frame.radius, frame.openness) * ratio);
      gl.uniform1f(location.u_idle_radius, IDLE_RADIUS * ratio);
      gl.uniform1f(location.u_reactive_spill, 2.125 * ratio);
      gl.uniform1f(location.u_flat, flat ? 1 : 0);
      for (const [name, key] of FRAME_UNIFORMS) gl.uniform1f(location[name], frame[key]);

      gl.clearColor(0, 0, 0, 0);
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.bindVertexArray(vertexArray);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
    },
  };
}
