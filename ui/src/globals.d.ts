/** The program's version, from project(VERSION) in CMakeLists.txt (see version.ts). */
declare const __VANTORE_VERSION__: string;
