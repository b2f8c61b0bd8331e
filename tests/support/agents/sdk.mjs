// The agent SDK (@agentclientprotocol/sdk) as the scripted agents load it: the
// package and its dependencies bundled into one module by `make agents-deps`
// (esbuild). Node then reads and links one file in place of some two hundred
// modules, a third of the SDK's start-up in every agent. The code is the
// package's own, unchanged.
export * from "./node_modules/.bundle/acp.mjs";
